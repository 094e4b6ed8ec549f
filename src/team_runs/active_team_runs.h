#pragma once
// The team runs that have a planning or execution thread: one entry per run
// with the cancel flag that cancelling the run raises, and the threads
// themselves, which stopping raises every flag for and joins.

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qm {

class ActiveTeamRuns {
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    ActiveTeamRuns() = default;
    ~ActiveTeamRuns();
    ActiveTeamRuns(const ActiveTeamRuns&) = delete;
    ActiveTeamRuns& operator=(const ActiveTeamRuns&) = delete;

    // A new, cleared flag for the run; null when the run is already active
    // or the registry is stopping.
    CancelFlag register_active_team_run(const std::string& team_run_id);
    void unregister_active_team_run(const std::string& team_run_id);
    bool is_active(const std::string& team_run_id) const;
    // Raises the run's flag; false when the run is not active.
    bool cancel(const std::string& team_run_id);

    // Runs `body` on a thread named `name` (at most 15 bytes) for a run
    // registered above; the run is unregistered when the body returns. When
    // the thread cannot start the run is unregistered at once and the
    // result is false.
    bool start_thread(const std::string& team_run_id, const char* name, std::function<void()> body);
    // Runs `body` on a thread of the registry that belongs to no run, so that
    // stopping joins it too; false when it cannot start.
    bool start_worker(const char* name, std::function<void()> body);
    // Raises every flag, refuses new runs and joins every thread.
    void stop_all();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_finished(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::map<std::string, CancelFlag> runs_;
    std::list<Worker> workers_;
};

}  // namespace qm
