/*
 * Stores shared ownership of the run services and the active-run registry.
 */
#include "team_planning/team_services.h"

namespace qm {

TeamServices::TeamServices(std::shared_ptr<RunServices> runs, std::shared_ptr<ActiveTeamRuns> active)
    : runs_(std::move(runs)), active_(std::move(active))
{
}

}  // namespace qm
