// The registry's own operations: snapshots, lookups, and ending terminals.

#include "common/command_error.h"
#include "common/uuid.h"
#include "process/fatal.h"
#include "terminals/output_tap.h"
#include "terminals/terminal_entry.h"
#include "terminals/terminal_errors.h"
#include "terminals/unicode_text.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace qm {

namespace detail {

namespace {

// Neither prefix covers the other, because of the colon: "agent-run-preview:1" does not start with
// "agent-run:". Both have to be tested.
constexpr std::string_view AGENT_RUN_PREFIX = "agent-run:";
constexpr std::string_view AGENT_RUN_PREVIEW_PREFIX = "agent-run-preview:";

bool is_agent_run_key(std::string_view key)
{
    return key.starts_with(AGENT_RUN_PREFIX) || key.starts_with(AGENT_RUN_PREVIEW_PREFIX);
}

// How long the programs of a terminal that was hung up have to end on their
// own. A shell usually ends at once; its exit handlers start programs of
// their own, which on a loaded machine take far more than a moment.
constexpr std::chrono::milliseconds HANGUP_GRACE{2000};
constexpr std::chrono::milliseconds HANGUP_CHECK{10};

// Waits until no process of the job is left, or the grace has passed.
void wait_for_job_to_end(ProcessJob& job)
{
    const auto deadline = std::chrono::steady_clock::now() + HANGUP_GRACE;
    while (true) {
        // The first look comes before any sleep, so a job that is already empty costs no delay. A
        // list that cannot be read ends the wait as well; the caller kills the job afterwards in
        // any case.
        auto members = list_process_job_pids(job);
        if (!members || members->empty() || std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(HANGUP_CHECK);
    }
}

}  // namespace

// Callers receive a guard already checked for poison, so none of them tests it again. The lock
// lasts as long as the guard lives.
Guarded<TerminalState>::Guard TerminalRegistryCore::lock_state()
{
    auto guard = state.lock();
    if (guard.poisoned())
        fatal_error("terminal state poisoned");
    return guard;
}

// The same shutdown as shutdown_all_terminals; if that ran before, the map is normally empty and
// there is no session left to end.
TerminalRegistryCore::~TerminalRegistryCore() { TerminalRegistry::shutdown_core(*this); }

void TerminalRegistryCore::notify_shown_change()
{
    change.notify();
    // The listener is copied under its own mutex and called with that mutex released, so it may
    // itself call on_shown_change. The shared pointer keeps it alive if it is replaced during the
    // call. Callers let go of the state lock first, so the listener can also read the registry.
    std::shared_ptr<const std::function<void()>> listener;
    {
        std::lock_guard lock(shown_listener_mutex);
        listener = shown_listener;
    }
    if (listener && *listener)
        (*listener)();
}

// A terminal ends as closing one does: the shell is hung up first, so that
// it and the programs it runs end on their own and run their exit handlers
// (a program killed outright leaves its lock files behind: a shell start-up
// killed in the middle of pyenv's rehash holds every later shell up for a
// minute). What is left after a short grace is killed with the whole job.
void terminate_terminal_session(TerminalEntry& entry)
{
    // Callers take the entry out of the map first and hold no registry lock, since this can block
    // for the grace plus the join deadline. On an entry that was stopped before, the killer is
    // gone and the grace is skipped.
    if (entry.killer) {
        (void)entry.killer->kill();
        if (entry.job)
            wait_for_job_to_end(*entry.job);
    }
    if (entry.job)
        (void)terminate_process_job(*entry.job);
    entry.writer.reset();
    entry.master.reset();
    // Cancelled before the join, so that a reader still waiting for output does not use up the
    // deadline.
    if (entry.reader_cancel)
        entry.reader_cancel->cancel();
    // One deadline serves both joins: time spent on the reader is taken from what the waiter
    // thread gets.
    auto deadline = std::chrono::steady_clock::now() + SESSION_JOIN_DEADLINE;
    if (entry.reader_thread)
        entry.reader_thread->join_until(deadline);
    if (entry.waiter_thread)
        entry.waiter_thread->join_until(deadline);
    entry.reader_thread.reset();
    // Closed after the join, because append_terminal_output writes to the tap while output still
    // arrives.
    if (entry.launch.output_tap)
        entry.launch.output_tap->close();
    entry.waiter_thread.reset();
    entry.killer.reset();
}

// Puts a stopped terminal back under its id unless another one has taken the id meanwhile. In that
// case the newcomer stays, the stopped entry is dropped and the result is false.
bool reinsert_stopped_entry(TerminalRegistryCore& core, std::string_view terminal_id, EntryPtr entry)
{
    bool inserted;
    {
        auto state = core.lock_state();
        // The null placeholder is filled under the same lock, so no other thread gets to see it.
        auto [slot, fresh] = state->terminals.try_emplace(std::string(terminal_id), nullptr);
        inserted = fresh;
        if (fresh)
            slot->second = std::move(entry);
    }
    // A superseded entry's session has ended already; it goes outside the lock.
    entry.reset();
    core.notify_shown_change();
    return inserted;
}

TerminalSnapshot snapshot_of(const TerminalEntry& entry, std::size_t output_budget)
{
    const auto& launch = entry.launch;
    TerminalSnapshot snapshot;
    snapshot.id = launch.terminal_id;
    snapshot.workspace_id = launch.workspace_key;
    snapshot.tab_id = launch.tab_id;
    snapshot.profile_id = launch.profile_id;
    snapshot.kind = launch.kind;
    snapshot.name = launch.name;
    snapshot.model = launch.model;
    snapshot.effort = launch.effort;
    snapshot.permission_mode = launch.permission_mode;
    snapshot.status = entry.status;
    snapshot.pid = entry.pid;
    snapshot.exit_code = entry.exit_code;
    // The buffer may hold more than RETAINED_OUTPUT_BYTES, so the budget is capped there: the
    // largest size_t asks for the whole retained tail, 0 for no output. The text is copied, which
    // lets the snapshot outlive the lock.
    snapshot.output = std::string(
        tail_on_boundary(entry.output.text(), std::min(output_budget, RETAINED_OUTPUT_BYTES)));
    snapshot.agent_session_id = launch.agent_session_id;
    snapshot.codex_update_available = entry.codex_update_available;
    snapshot.has_user_input = entry.has_user_input;
    return snapshot;
}

}  // namespace detail

using detail::EntryPtr;

std::string terminal_status_text(TerminalStatus status) { return record::enum_name(status); }

// ---- pending discoveries ----

void PendingSessionDiscovery::mark_done()
{
    {
        // The flag changes under the mutex, so a waiter that has just tested it and is about to
        // sleep cannot miss the notification.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_changed_.notify_all();
}

// Returns at once if the discovery is already done, otherwise waits without a time limit. Whoever
// registers a discovery must therefore see that mark_done is called on every path, or closing the
// terminal hangs.
void PendingSessionDiscovery::wait_done()
{
    std::unique_lock lock(mutex_);
    // The wait releases mutex_, so waiting() can read this count while threads are blocked here.
    ++waiting_;
    done_changed_.wait(lock, [&] { return done_; });
    --waiting_;
}

std::size_t PendingSessionDiscovery::waiting() const
{
    std::lock_guard lock(mutex_);
    return waiting_;
}

bool PendingSessionDiscovery::done() const
{
    std::lock_guard lock(mutex_);
    return done_;
}

void PendingSessionDiscovery::set_worker(std::thread::id worker)
{
    std::lock_guard lock(worker_mutex_);
    worker_ = worker;
}

// Empty until set_worker has run. An empty value equals no thread id, so the checks against
// waiting for oneself then let the wait go ahead.
std::optional<std::thread::id> PendingSessionDiscovery::worker() const
{
    std::lock_guard lock(worker_mutex_);
    return worker_;
}

// ---- the registry ----

TerminalRegistry::TerminalRegistry(std::chrono::milliseconds follower_patience)
    : core_(std::make_shared<detail::TerminalRegistryCore>())
{
    core_->follower_patience = follower_patience;
}

std::vector<TerminalSnapshot> TerminalRegistry::snapshot_all_terminals() const
{
    auto state = core_->lock_state();
    std::vector<TerminalSnapshot> snapshots;
    snapshots.reserve(state->terminals.size());
    for (const auto& [id, entry] : state->terminals)
        snapshots.push_back(detail::snapshot_of(*entry, std::numeric_limits<std::size_t>::max()));
    return snapshots;
}

std::vector<TerminalSnapshot> TerminalRegistry::snapshot_terminals_for_desktop() const
{
    auto state = core_->lock_state();
    std::vector<TerminalSnapshot> snapshots;
    snapshots.reserve(state->terminals.size());
    for (const auto& [id, entry] : state->terminals) {
        // Only terminals of agent runs and their previews carry output here, up to
        // DESKTOP_OUTPUT_BYTES. The others get a budget of 0, which keeps the reply small.
        auto budget = detail::is_agent_run_key(entry->launch.workspace_key) ? DESKTOP_OUTPUT_BYTES : 0;
        snapshots.push_back(detail::snapshot_of(*entry, budget));
    }
    return snapshots;
}

std::vector<std::string> TerminalRegistry::paused_workspace_ids() const
{
    auto state = core_->lock_state();
    return {state->paused_workspaces.begin(), state->paused_workspaces.end()};
}

// Pausing a paused workspace, or resuming one that is not paused, changes nothing and notifies
// nobody.
void TerminalRegistry::mark_workspace_paused(std::string_view workspace_key, bool paused)
{
    bool changed = false;
    {
        auto state = core_->lock_state();
        auto found = state->paused_workspaces.find(workspace_key);
        if (paused && found == state->paused_workspaces.end()) {
            state->paused_workspaces.emplace(workspace_key);
            changed = true;
        } else if (!paused && found != state->paused_workspaces.end()) {
            state->paused_workspaces.erase(found);
            changed = true;
        }
    }
    if (changed)
        core_->notify_shown_change();
}

std::vector<std::string> TerminalRegistry::running_terminal_workspace_ids() const
{
    std::vector<std::string> keys;
    {
        auto state = core_->lock_state();
        for (const auto& [id, entry] : state->terminals) {
            const auto& key = entry->launch.workspace_key;
            // Statuses before exited count as running. The global terminal and agent runs are left
            // out because their keys do not name a workspace.
            if (entry->status < TerminalStatus::exited && key != GLOBAL_TERMINAL_KEY && !detail::is_agent_run_key(key))
                keys.push_back(key);
        }
    }
    // unique removes only neighbouring duplicates, hence the sort: b, a, b becomes a, b, b and
    // then a, b.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

Result<TerminalSnapshot, CommandError> TerminalRegistry::get_terminal_snapshot(std::string_view terminal_id) const
{
    auto state = core_->lock_state();
    auto found = state->terminals.find(terminal_id);
    if (found == state->terminals.end())
        return tl::unexpected(TERMINAL_NOT_FOUND);
    return detail::snapshot_of(*found->second, std::numeric_limits<std::size_t>::max());
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> TerminalRegistry::terminal_size(
    std::string_view terminal_id) const
{
    auto state = core_->lock_state();
    auto found = state->terminals.find(terminal_id);
    if (found == state->terminals.end())
        return std::nullopt;
    return std::pair{found->second->cols, found->second->rows};
}

// Reads the remembered sizes, not the terminals, so it can answer for an id whose terminal is
// gone, until 1024 newer ids have pushed it out.
std::optional<std::pair<std::uint16_t, std::uint16_t>> TerminalRegistry::shown_size(std::string_view terminal_id) const
{
    auto state = core_->lock_state();
    auto found = state->shown_sizes.find(terminal_id);
    if (found == state->shown_sizes.end())
        return std::nullopt;
    return found->second;
}

std::optional<std::string> TerminalRegistry::terminal_instance_id(std::string_view terminal_id) const
{
    auto state = core_->lock_state();
    auto found = state->terminals.find(terminal_id);
    if (found == state->terminals.end())
        return std::nullopt;
    return found->second->instance_id;
}

// Entries without a job do not count towards the limit. The shared pointers keep the jobs usable
// after the lock is released, even if their terminals end.
std::vector<std::shared_ptr<ProcessJob>> TerminalRegistry::terminal_jobs(std::size_t limit) const
{
    std::vector<std::shared_ptr<ProcessJob>> jobs;
    auto state = core_->lock_state();
    for (const auto& [id, entry] : state->terminals) {
        if (jobs.size() >= limit)
            break;
        if (entry->job)
            jobs.push_back(entry->job);
    }
    return jobs;
}

void TerminalRegistry::discard_terminal(std::string_view terminal_id)
{
    // Waits before taking the state lock: the discovery worker needs that lock in
    // record_discovered_session, so waiting with it held would block both.
    wait_for_session_discovery(terminal_id);
    EntryPtr removed;
    {
        auto state = core_->lock_state();
        auto found = state->terminals.find(terminal_id);
        if (found != state->terminals.end()) {
            // The entry leaves the map before it is ended, so the slow ending runs without the
            // lock and no other call can find the terminal. An unknown id is passed over silently,
            // where stop_terminal reports an error.
            removed = std::move(found->second);
            state->terminals.erase(found);
        }
    }
    if (!removed)
        return;
    detail::terminate_terminal_session(*removed);
    removed.reset();
    core_->notify_shown_change();
}

// Replaces the earlier listener. A call already under way works on its own copy and may still be
// running when this returns.
void TerminalRegistry::on_shown_change(std::function<void()> listener)
{
    auto shared = std::make_shared<const std::function<void()>>(std::move(listener));
    std::lock_guard lock(core_->shown_listener_mutex);
    core_->shown_listener = std::move(shared);
}

// Ends the session but keeps the terminal listed as exited with its output, except for the global
// terminal, which disappears. While the session is ending the id is missing from the map, so
// lookups do not find it.
Result<void, CommandError> TerminalRegistry::stop_terminal(std::string_view terminal_id)
{
    wait_for_session_discovery(terminal_id);
    EntryPtr entry;
    {
        auto state = core_->lock_state();
        auto found = state->terminals.find(terminal_id);
        if (found == state->terminals.end())
            return tl::unexpected(TERMINAL_NOT_FOUND);
        entry = std::move(found->second);
        state->terminals.erase(found);
    }
    detail::terminate_terminal_session(*entry);
    if (entry->launch.workspace_key == GLOBAL_TERMINAL_KEY) {
        entry.reset();
        core_->notify_shown_change();
        return {};
    }
    // The entry belongs to this call alone until it is put back, so its fields are set without the
    // lock. Exit code and pid are cleared, so a terminal stopped by hand shows neither.
    entry->status = TerminalStatus::exited;
    entry->exit_code.reset();
    entry->pid.reset();
    entry->child_exited = true;
    entry->reader_finished = true;
    detail::reinsert_stopped_entry(*core_, terminal_id, std::move(entry));
    return {};
}

// Works in two passes, because the waits for discoveries must not hold the state lock. The second
// pass searches the map afresh, so it also takes a terminal added to the workspace in between.
void TerminalRegistry::remove_workspace_terminals(std::string_view workspace_key)
{
    std::vector<std::string> ids;
    {
        auto state = core_->lock_state();
        for (const auto& [id, entry] : state->terminals)
            if (entry->launch.workspace_key == workspace_key)
                ids.push_back(id);
    }
    for (const auto& id : ids)
        wait_for_session_discovery(id);
    std::vector<EntryPtr> removed;
    {
        auto state = core_->lock_state();
        for (auto it = state->terminals.begin(); it != state->terminals.end();) {
            if (it->second->launch.workspace_key == workspace_key) {
                removed.push_back(std::move(it->second));
                // erase returns the next position; advancing the old iterator would use one that
                // is no longer valid.
                it = state->terminals.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : removed) {
        detail::terminate_terminal_session(*entry);
        entry.reset();
    }
    core_->notify_shown_change();
}

void TerminalRegistry::save_terminal_transcript(const TerminalSnapshot& snapshot, const TranscriptWriter& writer)
{
    wait_for_session_discovery(snapshot.id);
    // Taken again after the wait, so that a session id discovered meanwhile reaches the
    // transcript. If the terminal has gone, the caller's older snapshot is written instead.
    auto fresh = get_terminal_snapshot(snapshot.id);
    if (writer)
        writer(fresh ? *fresh : snapshot);
}

void TerminalRegistry::save_workspace_transcripts(std::string_view workspace_key, const TranscriptWriter& writer)
{
    // Walks over copies, so no lock is held while a discovery is awaited or the writer runs.
    for (const auto& snapshot : snapshot_all_terminals())
        if (snapshot.workspace_id == workspace_key)
            save_terminal_transcript(snapshot, writer);
}

void TerminalRegistry::close_workspace_terminals(std::string_view workspace_key, const TranscriptWriter& writer,
                                                 const BrowserSessionCloser& close_browser)
{
    // Transcripts come first, because removing the terminals destroys their output.
    save_workspace_transcripts(workspace_key, writer);
    if (close_browser) {
        std::vector<std::string> ids;
        {
            auto state = core_->lock_state();
            // Only ids that parse as a UUID are passed to close_browser. They are collected first
            // so that the callback runs without the lock.
            for (const auto& [id, entry] : state->terminals)
                if (entry->launch.workspace_key == workspace_key && parse_uuid(id))
                    ids.push_back(id);
        }
        for (const auto& id : ids)
            close_browser(id);
    }
    remove_workspace_terminals(workspace_key);
}

void TerminalRegistry::shutdown_all_terminals() { shutdown_core(*core_); }

// Takes the core rather than the registry, so that the core's destructor can use it too.
void TerminalRegistry::shutdown_core(detail::TerminalRegistryCore& core)
{
    std::vector<std::shared_ptr<PendingSessionDiscovery>> pending;
    {
        auto records = core.pending.lock();
        if (records.poisoned())
            fatal_error("terminal discovery state poisoned");
        // Collected under the lock and awaited after it, since other threads need the same lock to
        // register or look up a discovery.
        for (const auto& [id, record] : *records)
            pending.push_back(record.discovery);
    }
    // A worker that shuts the registry down itself would otherwise wait for its own end.
    for (const auto& discovery : pending)
        if (discovery->worker() != std::this_thread::get_id())
            discovery->wait_done();
    std::map<std::string, EntryPtr, std::less<>> taken;
    {
        auto state = core.lock_state();
        // The swap empties the map in one step, so the sessions are ended without the lock and
        // other calls find no terminals meanwhile.
        taken.swap(state->terminals);
    }
    for (auto& [id, entry] : taken) {
        detail::terminate_terminal_session(*entry);
        entry.reset();
    }
    // Wakes blocked output reads, which then find their terminal gone and answer exited. The
    // shown-change listener is not called.
    core.change.notify();
}

// A second discovery for the same terminal replaces the record. Threads already waiting on the
// first hold their own pointer and still depend on its mark_done.
std::shared_ptr<PendingSessionDiscovery> TerminalRegistry::register_session_discovery(std::string_view terminal_id,
                                                                                      std::string agent_kind,
                                                                                      std::string working_directory)
{
    auto discovery = std::make_shared<PendingSessionDiscovery>();
    auto records = core_->pending.lock();
    if (records.poisoned())
        fatal_error("terminal discovery state poisoned");
    (*records)[std::string(terminal_id)] = detail::PendingDiscoveryRecord{std::move(agent_kind),
                                                                          std::move(working_directory), discovery};
    return discovery;
}

void TerminalRegistry::wait_for_session_discovery(std::string_view terminal_id) const
{
    std::shared_ptr<PendingSessionDiscovery> discovery;
    {
        auto records = core_->pending.lock();
        if (records.poisoned())
            fatal_error("terminal discovery state poisoned");
        // A terminal without a record never had a discovery to wait for, so the call returns at
        // once.
        auto found = records->find(terminal_id);
        if (found == records->end())
            return;
        discovery = found->second.discovery;
    }
    // A worker that saves or closes its own terminal must not wait for itself.
    if (discovery->worker() == std::this_thread::get_id())
        return;
    discovery->wait_done();
}

// Stores the session id a discovery found and, if there is a writer, saves a transcript that
// includes it. False means that nothing was stored.
bool TerminalRegistry::record_discovered_session(std::string_view terminal_id, std::string_view instance_id,
                                                 std::string_view agent_session_id, const TranscriptWriter& writer)
{
    if (!is_valid_agent_session_id(agent_session_id))
        return false;
    std::optional<TerminalSnapshot> snapshot;
    {
        auto state = core_->lock_state();
        auto found = state->terminals.find(terminal_id);
        if (found == state->terminals.end())
            return false;
        auto& entry = *found->second;
        // A terminal restarted under the same id has another instance id, so a late result for the
        // old session is dropped. An id that is already known is not overwritten either.
        if (entry.instance_id != instance_id || entry.launch.agent_session_id)
            return false;
        entry.launch.agent_session_id = std::string(agent_session_id);
        // Taken after the id is set and under the same lock, so the transcript is sure to carry
        // it.
        if (writer)
            snapshot = detail::snapshot_of(entry, std::numeric_limits<std::size_t>::max());
    }
    // The transcript goes to the store outside the registry's lock.
    if (snapshot)
        writer(*snapshot);
    core_->change.notify();
    return true;
}

}  // namespace qm
