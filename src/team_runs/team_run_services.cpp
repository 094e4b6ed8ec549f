/*
 * Passes database, data directory and snapshot requests on to the shared run services.
 */
#include "team_runs/team_run_services.h"

#include "runs/run_frame.h"
#include "runs/run_services.h"

#include <boost/json/value.hpp>

namespace qm {

// A missing registry is replaced by a fresh one because the accessor dereferences it unchecked;
// the run services have no such fallback and must not be null.
TeamRunServices::TeamRunServices(std::shared_ptr<RunServices> runs, std::shared_ptr<ActiveTeamRuns> active)
    : runs_(std::move(runs)), active_(active ? std::move(active) : std::make_shared<ActiveTeamRuns>())
{
}

Database& TeamRunServices::database() { return runs_->database(); }

const std::filesystem::path& TeamRunServices::data_directory() const { return runs_->data_directory(); }

Result<boost::json::value, CommandError> TeamRunServices::agent_command_snapshot_reply(const std::string& workspace_id,
                                                                                       DocumentForm form)
{
    // The qualified name reaches the free function; unqualified, it would find this member.
    return qm::agent_command_snapshot_reply(*runs_, workspace_id, form);
}

}  // namespace qm
