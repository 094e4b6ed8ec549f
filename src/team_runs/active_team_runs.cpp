/*
 * Keeps one mutex over two things: a map from run id to its cancel flag, and the list of threads
 * started. A run is registered first, which hands out its flag; start_thread then runs its body
 * and drops the entry once the body ends. Cancelling just raises the flag, so a body stops early
 * only if it polls it. stop_all, which the destructor also calls, closes the registry for good.
 */
#include "team_runs/active_team_runs.h"

#include "common/finished_threads.h"
#include "common/named_thread.h"

#include <pthread.h>

#include <system_error>
#include <vector>

namespace qm {

ActiveTeamRuns::~ActiveTeamRuns() { stop_all(); }

ActiveTeamRuns::CancelFlag ActiveTeamRuns::register_active_team_run(const std::string& team_run_id)
{
    std::lock_guard lock(mutex_);
    if (stopping_)
        return nullptr;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // emplace leaves an existing entry untouched, so a second registration cannot replace the flag
    // the running body watches.
    if (!runs_.emplace(team_run_id, flag).second)
        return nullptr;
    return flag;
}

void ActiveTeamRuns::unregister_active_team_run(const std::string& team_run_id)
{
    std::lock_guard lock(mutex_);
    runs_.erase(team_run_id);
}

bool ActiveTeamRuns::is_active(const std::string& team_run_id) const
{
    std::lock_guard lock(mutex_);
    return runs_.contains(team_run_id);
}

bool ActiveTeamRuns::cancel(const std::string& team_run_id)
{
    std::lock_guard lock(mutex_);
    auto found = runs_.find(team_run_id);
    if (found == runs_.end())
        return false;
    found->second->store(true);
    return true;
}

void ActiveTeamRuns::reap_finished(std::unique_lock<std::mutex>& lock)
{
    join_finished_workers(lock, workers_, [](Worker& worker) -> Worker& { return worker; });
}

bool ActiveTeamRuns::start_thread(const std::string& team_run_id, const char* name, std::function<void()> body)
{
    bool started = start_worker(name, [this, team_run_id, body = std::move(body)] {
        body();
        unregister_active_team_run(team_run_id);
    });
    if (!started)
        unregister_active_team_run(team_run_id);
    return started;
}

bool ActiveTeamRuns::start_worker(const char* name, std::function<void()> body)
{
    std::unique_lock lock(mutex_);
    reap_finished(lock);
    // The mutex stays held from this test until the worker is listed, so stop_all either finds the
    // thread in its list or the thread is never started.
    if (stopping_)
        return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread([name, done, body = std::move(body)]() mutable {
            name_this_thread(name);
            body();
            // The body's captures go before the thread counts as done.
            body = nullptr;
            done->store(true);
        });
        workers_.push_back(Worker{std::move(thread), done});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ActiveTeamRuns::stop_all()
{
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, flag] : runs_)
            flag->store(true);
        workers.swap(workers_);
    }
    // The joins come after the mutex is released: a finishing run thread needs it to unregister
    // itself, and joining under it would deadlock.
    for (auto& worker : workers) {
        if (!worker.thread.joinable())
            continue;
        // The last owner may let go of the registry on one of its own threads.
        if (worker.thread.get_id() == std::this_thread::get_id())
            worker.thread.detach();
        else
            worker.thread.join();
    }
}

}  // namespace qm
