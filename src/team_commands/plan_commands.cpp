#include "team_commands/plan_commands.h"

namespace qm {

Result<boost::json::value, CommandError> phase_seven_approve_team_plan(TeamServices& services,
                                                                       const ApproveTeamPlanRequest& request,
                                                                       DocumentForm form)
{
    return approve_team_plan(services, request, form);
}

Result<boost::json::value, CommandError> phase_seven_revise_team_plan(TeamServices& services,
                                                                      const ReviseTeamPlanRequest& request,
                                                                      DocumentForm form)
{
    return revise_team_plan(services, request, form);
}

}  // namespace qm
