/*
 * Turns raw file events into settled changes that polls can collect. The event source's handler
 * only queues messages; a poll drains that queue through `record` into the pending table, which
 * folds the changes of a path into one entry and holds it until its debounce window ends. The poll
 * then takes the due entries, adds content revisions and returns, or waits for more. An overflow
 * travels beside the queue in a shared flag, so that it is reported even when no message could be
 * queued. Stopping destroys the source, which disconnects the channel and wakes the waiting polls.
 */
#include "editor/workspace_watcher.h"

#include "common/folders.h"
#include "common/text.h"
#include "workspace_files/workspace_files.h"
#include "workspace_files/workspace_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

namespace qm {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Type = WatcherChangeKind::Type;

constexpr std::uint64_t REVISION_SIZE_LIMIT = 32 * 1024 * 1024;
// A waiting poll wakes at least this often to hand out settled changes.
constexpr auto WAKE_INTERVAL = std::chrono::milliseconds(50);

// Pins the sum at the maximum instead of wrapping: a wrapped due time would be a small number and
// count as due at once. Comparing with max - b keeps the test itself from overflowing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Matches whole names and is case-sensitive: "build" is ignored, "Build" and "build2" are not. The
// event source's filter and the path check below both use it, so the two agree on what is left
// out.
bool is_ignored_watch_directory(std::string_view name)
{
    static constexpr std::string_view ignored[] = {".git",     ".idea", ".quillmarrow", ".vscode", ".venv", "build",
                                                   "coverage", "dist",  "node_modules", "target",  "venv"};
    return std::find(std::begin(ignored), std::end(ignored), name) != std::end(ignored);
}

bool is_ignored_watch_path(const fs::path& root, const fs::path& path)
{
    if (!path_is_within(path, root))
        return true;
    // Only components below the root are tested, so a workspace that itself lives under a folder
    // named "build" is still watched. The last component counts too: a plain file named "target"
    // is ignored.
    auto below = path.lexically_relative(root);
    return std::any_of(below.begin(), below.end(),
                       [](const fs::path& part) { return is_ignored_watch_directory(part.string()); });
}

// Gives the key under which a change is stored and reported, joined with '/'. The root itself,
// paths outside it and paths that are not absolute have no key, and `record` drops their changes.
std::optional<std::string> watcher_relative_path(const fs::path& root, const fs::path& path)
{
    if (!root.is_absolute() || !path.is_absolute())
        return std::nullopt;
    auto below = path_below(path, root);
    if (!below || below->empty())
        return std::nullopt;
    std::string relative;
    for (const auto& part : *below) {
        if (!relative.empty())
            relative += '/';
        relative += utf8_lossy(part.string());
    }
    return relative;
}

void PendingWatcherChanges::record(const fs::path& root, const RawFileEvent& event, std::uint64_t now_ms)
{
    // Changes are collected first and merged afterwards, so that those of one event share one due
    // time. At 1000 ms with a debounce of 75 they are due at 1075.
    std::vector<std::pair<fs::path, WatcherChangeKind>> changes;
    auto each = [&](Type type) {
        for (const auto& path : event.paths)
            if (!is_ignored_watch_path(root, path))
                changes.push_back({path, {type, {}}});
    };
    switch (event.kind) {
    case RawFileEventKind::CreateFile:
    case RawFileEventKind::CreateFolder:
    case RawFileEventKind::RenameTo: each(Type::Created); break;
    case RawFileEventKind::RenameFrom:
    case RawFileEventKind::Remove: each(Type::Removed); break;
    case RawFileEventKind::ModifyData:
    case RawFileEventKind::ModifyMetadata: each(Type::Modified); break;
    case RawFileEventKind::RenameBoth: {
        // A paired rename needs both its old and its new path, in that order.
        if (event.paths.size() < 2)
            break;
        bool old_ignored = is_ignored_watch_path(root, event.paths[0]);
        bool new_ignored = is_ignored_watch_path(root, event.paths[1]);
        // A rename across the ignored border shows only its visible half: build/a.txt moved to
        // src/a.txt is a creation, the reverse a removal. With both ends ignored nothing is
        // recorded.
        if (old_ignored && !new_ignored)
            changes.push_back({event.paths[1], {Type::Created, {}}});
        else if (!old_ignored && new_ignored)
            changes.push_back({event.paths[0], {Type::Removed, {}}});
        else if (!old_ignored && !new_ignored) {
            auto from = watcher_relative_path(root, event.paths[0]);
            if (from)
                changes.push_back({event.paths[1], {Type::Renamed, *from}});
        }
        break;
    }
    case RawFileEventKind::Overflow: break;
    }
    auto due = saturating_add(now_ms, debounce_ms_);
    for (auto& [path, kind] : changes) {
        auto relative = watcher_relative_path(root, path);
        if (relative)
            merge(*relative, std::move(kind), due);
    }
}

// Folds a new change into the one already pending for the path, so that a poll sees the net
// effect. A created file that is then modified stays created, and a renamed one that is then
// modified stays renamed with its `from`.
void PendingWatcherChanges::merge(const std::string& path, WatcherChangeKind kind, std::uint64_t due_ms)
{
    auto found = pending_.find(path);
    if (found == pending_.end()) {
        // The sequence is given once and survives later merges, which keeps the order of first
        // appearance.
        pending_.emplace(path, PendingWatcherChange{path, std::move(kind), due_ms, next_sequence_});
        next_sequence_ = saturating_add(next_sequence_, 1);
        return;
    }
    auto& entry = found->second;
    // A copy, because `entry.kind` is overwritten before the rename check at the end reads the old
    // `from`. That check can recurse along a chain: after a to b and b to c, removing c marks c, b
    // and a as removed.
    auto old = entry.kind;
    switch (kind.type) {
    case Type::Created:
    case Type::Modified:
        // Removed and then back again means the content may differ, so the pair becomes one
        // modification.
        if (old.type == Type::Removed)
            entry.kind = {Type::Modified, {}};
        break;
    case Type::Removed:
        // Created and removed within one window leaves nothing to report. The return matters:
        // `entry` refers to the element just erased.
        if (old.type == Type::Created) {
            pending_.erase(found);
            return;
        }
        entry.kind = {Type::Removed, {}};
        break;
    case Type::Renamed:
        if (old.type != Type::Renamed)
            entry.kind = std::move(kind);
        break;
    }
    // Each merge that keeps the entry restarts its window. With a debounce of 75, changes at 1000
    // and 1050 are handed out from 1125, not 1075.
    entry.due_ms = due_ms;
    // A rename whose new path is removed before anyone heard of it: the old
    // path is gone too, and nothing else would say so.
    if (old.type == Type::Renamed && entry.kind.type == Type::Removed)
        merge(old.from.value_or(""), {Type::Removed, {}}, due_ms);
}

std::vector<PendingWatcherChange> PendingWatcherChanges::take_due(std::uint64_t now_ms)
{
    std::vector<PendingWatcherChange> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.due_ms <= now_ms) {
            due.push_back(std::move(it->second));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    // The map iterates in path order, so the order of appearance has to be restored here.
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    return due;
}

// Hashes the content as it is now, not as it was when the event came. Every failure gives none, so
// a file that vanished in the meantime is still reported, just without a revision.
std::optional<std::string> watcher_revision(const fs::path& root, const std::string& relative_path)
{
    auto file = resolve_workspace_file_path(root, relative_path, false);
    if (!file || file->absolute_path == root)
        return std::nullopt;
    auto info = file->stat();
    if (!info || !S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) > REVISION_SIZE_LIMIT)
        return std::nullopt;
    // O_NONBLOCK keeps the open from hanging if the path has become a FIFO without a writer since
    // the stat.
    auto fd = file->open(O_RDONLY | O_NONBLOCK);
    if (!fd)
        return std::nullopt;
    auto revision = file_sha256_hex(fd->get());
    if (!revision)
        return std::nullopt;
    return *revision;
}

WorkspaceWatcher::WorkspaceWatcher(std::string workspace_id, fs::path root, std::uint64_t debounce_ms,
                                   Messages::Consumer messages)
    : workspace_id_(std::move(workspace_id)), root_(std::move(root)), started_at_(Clock::now()),
      overflowed_(std::make_shared<std::atomic<bool>>(false)), messages_(std::move(messages)),
      state_(PendingWatcherChanges(debounce_ms)), last_touched_(Clock::now().time_since_epoch().count())
{
}

WorkspaceWatcher::~WorkspaceWatcher() { stop(); }

Result<std::shared_ptr<WorkspaceWatcher>, std::string> WorkspaceWatcher::open(std::string workspace_id, fs::path root,
                                                                              std::uint64_t debounce_ms)
{
    auto [producer, consumer] = Messages::open(QUEUE_CAPACITY);
    // The constructor is private, out of reach of std::make_shared. The watcher exists before the
    // source starts because the handler needs its overflow flag; it captures that flag and not the
    // watcher, so the source does not keep its owner alive.
    std::shared_ptr<WorkspaceWatcher> watcher(
        new WorkspaceWatcher(std::move(workspace_id), root, debounce_ms, std::move(consumer)));
    // The handler never blocks and touches no lock of the watcher's state:
    // it queues the message (an overflow of the source too, so that a waiting
    // poll wakes for it), or marks the overflow when the queue is full; a
    // full queue has a poll to drain it and see the mark.
    auto handler = [producer = std::move(producer),
                    overflowed = watcher->overflowed_](Result<RawFileEvent, std::string> raw) {
        WatcherMessage message = raw ? WatcherMessage(std::move(*raw)) : WatcherMessage(std::move(raw).error());
        if (producer.try_send(std::move(message)) == SendFailure::full)
            overflowed->store(true);
    };
    auto source = RecursiveWatch::open(
        root, [](std::string_view name) { return is_ignored_watch_directory(name); }, std::move(handler));
    if (!source)
        return tl::unexpected("workspace watcher could not watch root: " + source.error());
    *watcher->event_source_.lock() = std::move(*source);
    return watcher;
}

// Milliseconds since the watcher was opened, the scale of all due times in the table.
std::uint64_t WorkspaceWatcher::now_ms() const
{
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at_).count();
    return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

// The stamp is set when a poll begins and is not renewed while it waits, so a long wait ages it.
bool WorkspaceWatcher::idle_for(Clock::duration idle) const
{
    return Clock::now() - Clock::time_point(Clock::duration(last_touched_.load())) > idle;
}

// Events are dated when a poll takes them from the queue, not when they happened: the debounce
// window starts here. An error text of the source becomes the failure of the poll.
Result<void, std::string> WorkspaceWatcher::record(const WatcherMessage& message)
{
    if (const auto* error = std::get_if<std::string>(&message))
        return tl::unexpected(*error);
    if (std::get<RawFileEvent>(message).kind == RawFileEventKind::Overflow) {
        overflowed_->store(true);
        return {};
    }
    auto state = state_.lock();
    if (state.poisoned())
        return tl::unexpected(std::string("workspace watcher state is unavailable"));
    state->record(root_, std::get<RawFileEvent>(message), now_ms());
    return {};
}

// Each round drains the queue, takes what is due and returns if there is anything to tell, else
// waits for the next message. The deadline is checked after that look, so a time-out of 0 still
// makes one full pass.
Result<WorkspaceWatcherPollResult, std::string> WorkspaceWatcher::poll(std::uint64_t timeout_ms)
{
    last_touched_.store(Clock::now().time_since_epoch().count());
    WorkspaceWatcherPollResult result;
    if (stopped_.load()) {
        result.stopped = true;
        return result;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    ++waiting_polls_;
    // Lowers the count on every way out, including the early returns inside TRY.
    struct Leaving {
        std::atomic<int>& count;
        ~Leaving() { --count; }
    } leaving{waiting_polls_};
    for (;;) {
        std::optional<WatcherMessage> message;
        // Draining comes before taking, so that queued events still merge into entries that are
        // about to be handed out.
        while (messages_.try_receive(message) == ReceiveStatus::item)
            TRY(record(*message));
        // Reads and clears the flag in one step: an overflow marked after this is left for the
        // next round or poll.
        bool overflow = overflowed_->exchange(false);
        std::vector<PendingWatcherChange> due;
        {
            // The lock ends with this block, so the hashing below does not hold it.
            auto state = state_.lock();
            if (state.poisoned())
                return tl::unexpected(std::string("workspace watcher state is unavailable"));
            due = state->take_due(now_ms());
        }
        for (auto& change : due) {
            WorkspaceWatcherEvent event{std::move(change.path), std::move(change.kind), std::nullopt};
            if (event.kind.type != Type::Removed)
                event.revision = watcher_revision(root_, event.path);
            result.events.push_back(std::move(event));
        }
        // An overflow returns at once even without events; `timed_out` and `rescan_required` are
        // then both set. Entries not yet due stay in the table.
        if (overflow || !result.events.empty()) {
            result.timed_out = result.events.empty();
            result.rescan_required = overflow;
            if (overflow)
                result.error = OVERFLOW_MESSAGE;
            return result;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            return result;
        }
        // A change settles without sending a message, so the wait is cut short. An event received
        // at 0 ms with a debounce of 75 is looked at again at 50 and handed out at about 100.
        auto received = messages_.receive_until(message, std::min(deadline, now + WAKE_INTERVAL));
        if (received == ReceiveStatus::item) {
            TRY(record(*message));
        } else if (received == ReceiveStatus::disconnected) {
            // The producer is gone. No events are lost from `result`, since a round that found any
            // has already returned.
            result.stopped = true;
            return result;
        }
    }
}

// The flag goes first, so that new polls return at once. The source is moved out and destroyed
// after the lock is released; a second call, such as the destructor's, finds an empty pointer and
// does nothing more.
void WorkspaceWatcher::stop()
{
    stopped_.store(true);
    std::unique_ptr<RecursiveWatch> source;
    {
        auto guard = event_source_.lock();
        if (guard.poisoned())
            return;
        source = std::move(*guard);
    }
    // Destroying the source ends its thread, and with it the only producer:
    // a waiting poll wakes and finds the watcher stopped.
    source.reset();
}

}  // namespace qm
