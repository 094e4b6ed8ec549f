#pragma once
// The team runs that have a planning or execution thread: one entry per run
// with the cancel flag that cancelling the run raises.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qm {

class ActiveTeamRuns {
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    // A new, cleared flag for the run; null when the run is already active.
    CancelFlag register_active_team_run(const std::string& team_run_id);
    void unregister_active_team_run(const std::string& team_run_id);
    bool is_active(const std::string& team_run_id) const;
    // Raises the run's flag; false when the run is not active.
    bool cancel(const std::string& team_run_id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, CancelFlag> runs_;
};

}  // namespace qm
