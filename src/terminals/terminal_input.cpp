// The input side of a terminal: keystrokes and pastes, with the bookkeeping
// of submissions and prompt titles, and resizing.

#include "common/command_error.h"
#include "common/uuid.h"
#include "terminals/terminal_entry.h"
#include "terminals/terminal_errors.h"

#include <algorithm>

namespace qm {

namespace {

// Ids whose shown size is kept; the oldest is forgotten beyond this.
constexpr std::size_t MAX_SHOWN_SIZES = 1024;
// 24 tabs of 9 terminals.
constexpr std::size_t MAX_PANE_SIZES = 216;

// An id seen before only gets its size replaced and keeps its place in shown_order, so the order
// is that of first sight, not of last use. The map and the queue must hold the same ids, or the
// limit below would drop the wrong ones.
void remember_shown_size(detail::TerminalState& state, std::string_view terminal_id, std::uint16_t cols,
                         std::uint16_t rows)
{
    auto [at, added] = state.shown_sizes.insert_or_assign(std::string(terminal_id), std::pair{cols, rows});
    if (!added)
        return;
    state.shown_order.push_back(at->first);
    // The 1025th id pushes out the first. The map entry goes before the queue's, because front()
    // is the key it is erased by.
    if (state.shown_order.size() > MAX_SHOWN_SIZES) {
        state.shown_sizes.erase(state.shown_order.front());
        state.shown_order.pop_front();
    }
}

}  // namespace

// An empty list passes. remember_pane_sizes checks nothing itself, so a list from outside has to
// go through here first.
bool valid_pane_sizes(const std::vector<TerminalPaneSize>& sizes)
{
    return sizes.size() <= MAX_PANE_SIZES && std::all_of(sizes.begin(), sizes.end(), [](const auto& size) {
               return is_uuid_text(size.terminal_id) && valid_terminal_size(size.cols, size.rows);
           });
}

Result<bool, CommandError> TerminalRegistry::write_terminal_input(std::string_view terminal_id, std::string_view data)
{
    // Input over the limit is refused whole, before any state is touched, so nothing is half
    // typed.
    if (data.size() > MAX_INPUT_BYTES)
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    std::shared_ptr<pty::PtyWriter> writer;
    bool shown_changed = false;
    {
        auto state = core_->lock_state();
        auto found = state->terminals.find(terminal_id);
        if (found == state->terminals.end())
            return false;
        auto& entry = *found->second;
        // The comparison relies on the order of the enum: starting and running come before exited.
        // False means the terminal could not take the input, which is not treated as an error.
        if (entry.status >= TerminalStatus::exited)
            return false;
        // Ctrl+C and a line end count as a submission: the terminal becomes running and input_mark
        // takes the output offset of that moment. Other keystrokes leave both alone.
        if (data.find_first_of("\x03\n\r") != std::string_view::npos) {
            shown_changed = entry.status != TerminalStatus::running;
            entry.status = TerminalStatus::running;
            entry.input_mark = entry.output.end_offset();
        }
        // The flag lasts from call to call: "ls" in one call and a carriage return in the next set
        // has_user_input, while Enter alone does not. This test comes before the one for line ends
        // so that a paste of "ls" with its line end counts too.
        if (!entry.pending_typed && has_visible_text(data))
            entry.pending_typed = true;
        if (data.find_first_of("\n\r") != std::string_view::npos) {
            if (entry.pending_typed)
                entry.has_user_input = true;
            entry.pending_typed = false;
        }
        if (!entry.writer)
            return false;
        // The shared copy keeps the writer alive once the lock is released, even if the terminal
        // is stopped meanwhile.
        writer = entry.writer;
    }
    // The registry is not held while bytes go out; the writer never blocks
    // on a child that does not read, so this is safe on the dispatching thread.
    if (!writer->write(data) || !writer->flush())
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    {
        // The entry is looked up again, since it may have been removed or replaced while the lock
        // was not held.
        auto state = core_->lock_state();
        auto found = state->terminals.find(terminal_id);
        if (found != state->terminals.end()) {
            auto& entry = *found->second;
            // The same writer means the same session: a restart meanwhile
            // gets none of this session's typing.
            if (entry.writer == writer && entry.tracker && !data.empty() && !entry.title_derived) {
                // Only the first title counts: once the tracker yields one, it is dropped and
                // title_derived keeps later typing out.
                if (auto title = entry.tracker->feed(data)) {
                    entry.launch.name = std::move(*title);
                    entry.title_derived = true;
                    entry.tracker.reset();
                    shown_changed = true;
                }
            }
        }
    }
    // notify_shown_change also wakes those waiting on change, so one of the two calls is enough.
    if (shown_changed)
        core_->notify_shown_change();
    else
        core_->change.notify();
    return true;
}

Result<void, CommandError> TerminalRegistry::resize_terminal(std::string_view terminal_id, std::uint16_t cols,
                                                             std::uint16_t rows)
{
    if (!valid_terminal_size(cols, rows))
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    Result<void, CommandError> outcome;
    {
        auto state = core_->lock_state();
        auto found = state->terminals.find(terminal_id);
        if (found == state->terminals.end())
            return tl::unexpected(TERMINAL_NOT_FOUND);
        auto& entry = *found->second;
        // The size is stored before the pty is asked and stays stored if that fails; the waiters
        // are notified in both cases.
        entry.cols = cols;
        entry.rows = rows;
        remember_shown_size(*state, terminal_id, cols, rows);
        // Without a master there is nothing to resize and the call succeeds. PtySize takes rows
        // first, the reverse of this method's parameters.
        if (entry.master && !entry.master->resize(pty::PtySize{rows, cols}))
            outcome = tl::unexpected(TERMINAL_OPERATION_FAILED);
    }
    core_->change.notify();
    return outcome;
}

// Stores sizes only for ids with no live terminal; a live one keeps what resize_terminal recorded
// for it.
void TerminalRegistry::remember_pane_sizes(const std::vector<TerminalPaneSize>& sizes)
{
    auto state = core_->lock_state();
    for (const auto& size : sizes) {
        auto found = state->terminals.find(size.terminal_id);
        if (found == state->terminals.end() || found->second->status >= TerminalStatus::exited)
            remember_shown_size(*state, size.terminal_id, size.cols, size.rows);
    }
}

void TerminalRegistry::rename_terminal(std::string_view terminal_id, const std::string& name)
{
    {
        auto state = core_->lock_state();
        auto found = state->terminals.find(terminal_id);
        if (found == state->terminals.end())
            return;
        auto& entry = *found->second;
        entry.launch.name = name;
        entry.launch.name_is_custom = true;
        // Without its tracker the terminal can no longer have the chosen name replaced by a title
        // derived from typing. name_locked is handed to the titles parser with each piece of
        // output.
        entry.tracker.reset();
        if (entry.titles)
            entry.name_locked = true;
    }
    core_->notify_shown_change();
}

}  // namespace qm
