#include "team_runs/active_team_runs.h"

namespace qm {

std::optional<CancelFlag> ActiveTeamRunRegistry::register_run(const std::string& run_id)
{
    std::lock_guard lock(mutex_);
    if (runs_.contains(run_id))
        return std::nullopt;
    auto flag = new_cancel_flag();
    runs_.emplace(run_id, flag);
    return flag;
}

void ActiveTeamRunRegistry::unregister_run(std::string_view run_id)
{
    std::lock_guard lock(mutex_);
    if (auto found = runs_.find(run_id); found != runs_.end())
        runs_.erase(found);
}

std::optional<CancelFlag> ActiveTeamRunRegistry::flag(std::string_view run_id) const
{
    std::lock_guard lock(mutex_);
    auto found = runs_.find(run_id);
    if (found == runs_.end())
        return std::nullopt;
    return found->second;
}

bool ActiveTeamRunRegistry::cancel(std::string_view run_id) const
{
    auto shared = flag(run_id);
    if (!shared)
        return false;
    (*shared)->store(true);
    return true;
}

}  // namespace qm
