/*
 * Forwards the two plan decisions unchanged to approve_team_plan and revise_team_plan, so the
 * command table has functions of its own to point at. Approval fails with a PlanApprovalError,
 * revision with a CommandError.
 */
#include "team_commands/plan_commands.h"

namespace qm {

Result<boost::json::value, PlanApprovalError> approve_team_plan_command(TeamServices& services,
                                                                        const ApproveTeamPlanRequest& request,
                                                                        DocumentForm form)
{
    return approve_team_plan(services, request, form);
}

Result<boost::json::value, CommandError> revise_team_plan_command(TeamServices& services,
                                                                  const ReviseTeamPlanRequest& request,
                                                                  DocumentForm form)
{
    return revise_team_plan(services, request, form);
}

}  // namespace qm
