#pragma once
// Inside the terminal registry: the entry of one terminal session and the
// shared core that the registry handles, the reader and waiter threads all
// point to. Only the terminal modules include this header.

#include "common/guarded.h"
#include "common/named_thread.h"
#include "process/job.h"
#include "pty/pty.h"
#include "terminals/output_buffer.h"
#include "terminals/prompt_title.h"
#include "terminals/terminal.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qm::detail {

// How long ending a session waits for its reader and its waiter thread. A
// reader is woken by its cancel signal and a waiter polls every 10 ms, so
// they normally end at once; a thread still running then (a process outside
// the job holding the terminal open, a child stuck in the kernel) is left to
// finish on its own rather than hold up a command or shut-down.
inline constexpr std::chrono::seconds SESSION_JOIN_DEADLINE{2};

struct TerminalEntry {
    TerminalLaunchRequest launch;
    OutputBuffer output;
    // Output offset from which the prompt scan looks.
    std::uint64_t input_mark = 0;

    // Input side: the prompt-title tracker (none: tracking is off).
    std::optional<PromptLineTracker> tracker;
    bool pending_typed = false;
    bool title_derived = false;

    // Output side: title tracking (none: titles are not followed).
    std::optional<TitleTracker> titles;
    bool name_locked = false;

    std::optional<std::int32_t> exit_code;
    std::optional<std::uint32_t> pid;
    // Tells two sessions of the same terminal id apart.
    std::string instance_id;

    std::shared_ptr<pty::PtyWriter> writer;
    std::unique_ptr<pty::PtyMaster> master;
    std::optional<pty::ChildKiller> killer;
    std::shared_ptr<ProcessJob> job;
    std::shared_ptr<pty::ReadCancel> reader_cancel;
    std::optional<NamedThread> reader_thread;
    std::optional<NamedThread> waiter_thread;

    // The window reading along (see note_output_follower): where its last
    // read ended and when; and whether the reader holds output back for it.
    struct Follower {
        std::uint64_t offset = 0;
        std::chrono::steady_clock::time_point read_at;
    };
    std::optional<Follower> follower;
    bool output_held = false;
    // How much output the entry keeps: more than RETAINED_OUTPUT_BYTES while
    // the window reading along has not read it.
    std::size_t retained_bytes = RETAINED_OUTPUT_BYTES;

    std::uint16_t cols = 80;
    std::uint16_t rows = 30;
    bool codex_update_available = false;
    bool has_user_input = false;
    bool child_exited = false;
    bool reader_finished = false;
    TerminalStatus status = TerminalStatus::starting;
};

using EntryPtr = std::unique_ptr<TerminalEntry>;

struct TerminalState {
    // Start of the next session's offset range.
    std::uint64_t epoch = 0;
    std::map<std::string, EntryPtr, std::less<>> terminals;
    // Workspaces the user paused: a page starts them only when the user asks.
    std::set<std::string, std::less<>> paused_workspaces;
    // The size the page last gave each terminal id, kept after its session
    // ends: a shell started again at its pane's size draws its prompt for
    // that width (a later resize leaves marks drawn for another width).
    std::map<std::string, std::pair<std::uint16_t, std::uint16_t>, std::less<>> shown_sizes;
    // Ids of `shown_sizes` in the order they came, to forget the oldest.
    std::deque<std::string> shown_order;
};

struct PendingDiscoveryRecord {
    std::string agent_kind;
    std::string working_directory;
    std::shared_ptr<PendingSessionDiscovery> discovery;
};

// Counts changes so that a long poll never misses a wake-up that happens
// between its look at the output and its wait.
class ChangeSignal {
public:
    std::uint64_t generation() const
    {
        std::lock_guard lock(mutex_);
        return generation_;
    }
    void notify()
    {
        std::vector<std::weak_ptr<std::function<void()>>> watchers;
        {
            std::lock_guard lock(mutex_);
            ++generation_;
            watchers.swap(watchers_);
        }
        changed_.notify_all();
        for (const auto& weak : watchers)
            if (auto watcher = weak.lock())
                (*watcher)();
    }
    // Calls `changed` once, from the notifying thread, at the first change
    // after `seen` (at once when there was one already). The watch lasts
    // while the returned handle is held.
    std::shared_ptr<void> watch(std::uint64_t seen, std::function<void()> changed)
    {
        auto watcher = std::make_shared<std::function<void()>>(std::move(changed));
        {
            std::lock_guard lock(mutex_);
            if (generation_ == seen) {
                // Watches that ended without a change are dropped now and then.
                if (watchers_.size() >= prune_at_) {
                    std::erase_if(watchers_, [](const auto& weak) { return weak.expired(); });
                    prune_at_ = std::max<std::size_t>(64, 2 * watchers_.size());
                }
                watchers_.push_back(watcher);
                return watcher;
            }
        }
        (*watcher)();
        return watcher;
    }
    // true when a change after `seen` happened before `deadline`.
    bool wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return generation_ != seen; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t generation_ = 0;
    std::vector<std::weak_ptr<std::function<void()>>> watchers_;
    std::size_t prune_at_ = 64;
};

struct TerminalRegistryCore {
    ~TerminalRegistryCore();

    Guarded<TerminalState> state;
    ChangeSignal change;
    // Set once, before any session starts.
    std::chrono::milliseconds follower_patience = OUTPUT_FOLLOWER_PATIENCE;
    Guarded<std::map<std::string, PendingDiscoveryRecord, std::less<>>> pending;

    Guarded<TerminalState>::Guard lock_state();

    // A terminal started, ended, left or was renamed: what the desktop
    // snapshot shows of the terminals changed. Wakes the change signal and
    // tells the listener, outside the registry's lock.
    void notify_shown_change();
    std::mutex shown_listener_mutex;
    std::shared_ptr<const std::function<void()>> shown_listener;
};

// Ends one session whose entry has already left the map: job, hang-up,
// writer and primary side, then the threads.
void terminate_terminal_session(TerminalEntry& entry);

// Puts a stopped entry back under its id, unless a terminal was started
// under that id meanwhile: the newer one stays and the stopped one is
// dropped. Whether it was put back.
bool reinsert_stopped_entry(TerminalRegistryCore& core, std::string_view terminal_id, EntryPtr entry);

TerminalSnapshot snapshot_of(const TerminalEntry& entry, std::size_t output_budget);

// Appends decoded output to an entry (registry locked): titles and marks,
// retained size, the Codex update check. Whether a title renamed the terminal.
bool append_terminal_output(TerminalEntry& entry, std::string_view text);

// The body of a session's reader thread.
void pump_terminal_output(std::weak_ptr<TerminalRegistryCore> core, std::string terminal_id, std::string instance_id,
                          std::unique_ptr<pty::PtyReader> reader);

// The body of a session's waiter thread.
void wait_for_terminal_exit(std::weak_ptr<TerminalRegistryCore> core, std::string terminal_id, std::string instance_id,
                            std::shared_ptr<pty::PtyChild> child);

}  // namespace qm::detail
