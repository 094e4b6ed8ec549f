#include "team_runs/active_team_runs.h"

namespace qm {

ActiveTeamRuns::CancelFlag ActiveTeamRuns::register_active_team_run(const std::string& team_run_id)
{
    std::lock_guard lock(mutex_);
    auto flag = std::make_shared<std::atomic<bool>>(false);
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

}  // namespace qm
