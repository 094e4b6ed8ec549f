/*
 * Runs one thread for each followed agent run and lets other threads wait for changes. A finished
 * body marks its monitor done and raises the generation counter, which wakes the waiters. One
 * mutex guards the monitor map, the counter and the set of claimed runs. Shutdown raises the stop
 * flag and joins the threads while the services they use still exist.
 */
#include "runs/run_services.h"

#include "common/finished_threads.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "common/own_executable.h"
#include "runs/run_records.h"
#include "workspaces/workspace_services.h"

#include <pthread.h>

#include <system_error>
#include <vector>

namespace qm {

RunMonitors::~RunMonitors() { stop_all(); }

void RunMonitors::reap_finished(std::unique_lock<std::mutex>& lock)
{
    join_finished_workers(lock, monitors_, [](auto& entry) -> Monitor& { return entry.second; });
}

bool RunMonitors::start(const std::string& run_id, std::function<void(const std::atomic<bool>& stop)> body)
{
    std::unique_lock lock(mutex_);
    if (stop_.load())
        return false;
    reap_finished(lock);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([this, done, body = std::move(body)] {
            // Linux keeps 15 bytes of a thread name.
            name_this_thread("qm-agent-run");
            body(stop_);
            // Set before the notification, so that a waiter it wakes no longer finds this monitor
            // counted by active().
            done->store(true);
            notify();
        });
        monitors_.emplace(run_id, Monitor{std::move(thread), done});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void RunMonitors::notify()
{
    {
        std::lock_guard lock(mutex_);
        ++generation_;
    }
    changed_.notify_all();
}

std::uint64_t RunMonitors::generation() const
{
    std::lock_guard lock(mutex_);
    return generation_;
}

// Read generation() first, then look at the run, then wait with the value read. If it was 7 and a
// notify made it 8 in between, the predicate already holds and the call returns true at once, so
// no change is missed.
bool RunMonitors::wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return generation_ != seen; });
}

bool RunMonitors::claim(const std::string& run_id)
{
    std::lock_guard lock(mutex_);
    return claimed_.insert(run_id).second;
}

void RunMonitors::release(const std::string& run_id)
{
    std::lock_guard lock(mutex_);
    claimed_.erase(run_id);
}

void RunMonitors::stop_all()
{
    std::multimap<std::string, Monitor> monitors;
    {
        std::lock_guard lock(mutex_);
        // Raised under the mutex that start() holds throughout: a concurrent start either sees the
        // flag or has its monitor in the map before the swap.
        stop_.store(true);
        monitors.swap(monitors_);
    }
    // Joined without the mutex, because a finishing thread takes it in notify() and would
    // otherwise deadlock with this loop.
    for (auto& [id, monitor] : monitors)
        if (monitor.thread.joinable())
            monitor.thread.join();
}

std::size_t RunMonitors::active() const
{
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [id, monitor] : monitors_)
        count += monitor.done->load() ? 0 : 1;
    return count;
}

RunServices::RunServices(ApplicationState application, std::shared_ptr<const WorkspaceServices> workspaces)
    : application_(std::move(application)), workspaces_(std::move(workspaces)),
      monitors_(std::make_shared<RunMonitors>())
{
    current_executable = []() -> std::optional<std::string> {
        auto path = own_executable();
        if (!path)
            return std::nullopt;
        return path->string();
    };
}

RunServices::~RunServices() { monitors_->stop_all(); }

std::optional<EventRefs> RunServices::run_event_refs(const std::string& task_id, const std::string& run_id) const
{
    return resolve_run_event_refs(database(), task_id, run_id);
}

void RunServices::finish_run(const std::string& run_id, AgentRunStatus status,
                             std::optional<std::int64_t> exit_code) const
{
    if (auto finished = finish_agent_run(database(), run_id, status, exit_code); !finished)
        qm::log::warnf("agent run {} not finished: {}", run_id, finished.error().debug_string());
}

}  // namespace qm
