// The output side of a terminal: appending what the reader decoded, and
// reading it back from a cursor with a long poll.

#include "common/text_characters.h"
#include "terminals/output_tap.h"
#include "terminals/terminal_entry.h"
#include "terminals/unicode_text.h"

#include <algorithm>

namespace qm {

namespace detail {

namespace {

void apply_session_update(TerminalEntry& entry, SessionIdUpdate update)
{
    auto& current = entry.launch.agent_session_id;
    switch (update.kind) {
    case SessionIdUpdate::Kind::none: return;
    case SessionIdUpdate::Kind::clear: current.reset(); return;
    case SessionIdUpdate::Kind::set:
        // An abbreviation of the id already known keeps the full id.
        if (!current || !current->starts_with(update.id))
            current = std::move(update.id);
        entry.has_user_input = true;
        return;
    }
}

TerminalOutputRead slice_terminal_output(const TerminalEntry& entry, std::optional<std::uint64_t> cursor)
{
    const auto text = entry.output.text();
    const auto base = entry.output.base_offset();
    const auto end = entry.output.end_offset();
    bool usable = cursor && *cursor >= base && *cursor <= end &&
                  (*cursor == base || *cursor == end || !is_utf8_continuation(text[*cursor - base]));
    TerminalOutputRead read;
    // A reader without a place starts from the retained output, as everyone
    // else sees it; the rest is kept only for the window reading along.
    read.data = std::string(usable ? text.substr(*cursor - base) : tail_on_boundary(text, RETAINED_OUTPUT_BYTES));
    read.reset = !usable;
    read.offset = end;
    read.name = entry.launch.name;
    read.cols = entry.cols;
    read.rows = entry.rows;
    read.exit_code = entry.exit_code;
    read.pid = entry.pid;
    read.status = entry.status;
    return read;
}

}  // namespace

bool append_terminal_output(TerminalEntry& entry, std::string_view text)
{
    bool renamed = false;
    if (entry.titles) {
        if (auto name = entry.titles->feed(text, entry.name_locked)) {
            renamed = *name != entry.launch.name;
            entry.launch.name = std::move(*name);
            entry.tracker.reset();
        }
        apply_session_update(entry, entry.titles->take_session_update());
    }
    entry.output.append(text, entry.retained_bytes);
    if (entry.launch.output_tap)
        entry.launch.output_tap->append(text);
    if (entry.launch.kind == "codex" && !entry.codex_update_available && codex_update_announced(entry.output.text()))
        entry.codex_update_available = true;
    return renamed;
}

}  // namespace detail

namespace {

TerminalOutputRead look_at_output(detail::TerminalRegistryCore& core, std::string_view terminal_id,
                                  std::optional<std::uint64_t> cursor)
{
    auto state = core.lock_state();
    auto found = state->terminals.find(terminal_id);
    if (found != state->terminals.end())
        return detail::slice_terminal_output(*found->second, cursor);
    TerminalOutputRead gone;
    gone.offset = cursor.value_or(0);
    gone.status = TerminalStatus::exited;
    return gone;
}

bool answers_now(const TerminalOutputRead& read)
{
    return !read.data.empty() || read.reset || read.status >= TerminalStatus::exited;
}

// Whether a read from `cursor` would answer at once (as `answers_now` of it),
// told without copying the output: a window may be megabytes behind.
bool would_answer_now(detail::TerminalRegistryCore& core, std::string_view terminal_id,
                      std::optional<std::uint64_t> cursor)
{
    auto state = core.lock_state();
    auto found = state->terminals.find(terminal_id);
    if (found == state->terminals.end())
        return true;
    const auto& entry = *found->second;
    return entry.status >= TerminalStatus::exited || !cursor || *cursor != entry.output.end_offset();
}

}  // namespace

std::shared_ptr<void> TerminalRegistry::watch_terminal_output(std::string_view terminal_id,
                                                              std::optional<std::uint64_t> cursor,
                                                              std::function<void()> changed) const
{
    // Taken before the look, so a change between the look and the watch
    // calls `changed` at once.
    auto seen = core_->change.generation();
    if (would_answer_now(*core_, terminal_id, cursor))
        return nullptr;
    return core_->change.watch(seen, std::move(changed));
}

TerminalOutputRead TerminalRegistry::peek_terminal_output(std::string_view terminal_id) const
{
    auto state = core_->lock_state();
    auto found = state->terminals.find(terminal_id);
    if (found != state->terminals.end())
        return detail::slice_terminal_output(*found->second, found->second->output.end_offset());
    TerminalOutputRead gone;
    gone.status = TerminalStatus::exited;
    return gone;
}

void TerminalRegistry::note_output_follower(std::string_view terminal_id, std::uint64_t offset)
{
    bool held = false;
    {
        auto state = core_->lock_state();
        auto found = state->terminals.find(terminal_id);
        if (found == state->terminals.end())
            return;
        auto& entry = *found->second;
        entry.follower = detail::TerminalEntry::Follower{offset, std::chrono::steady_clock::now()};
        held = entry.output_held;
    }
    // Only a reader that waits for this window needs the news.
    if (held)
        core_->change.notify();
}

TerminalOutputRead TerminalRegistry::read_terminal_output(std::string_view terminal_id,
                                                          std::optional<std::uint64_t> cursor,
                                                          std::uint64_t wait_ms) const
{
    const auto wait = std::min(wait_ms, MAX_OUTPUT_WAIT_MS);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    auto look = [&] { return look_at_output(*core_, terminal_id, cursor); };
    for (;;) {
        // Taken before the look, so a change between the look and the wait
        // ends the wait at once.
        auto seen = core_->change.generation();
        auto read = look();
        if (wait == 0 || answers_now(read))
            return read;
        if (std::chrono::steady_clock::now() >= deadline)
            return read;
        if (!core_->change.wait_until(seen, deadline))
            return look();
    }
}

}  // namespace qm
