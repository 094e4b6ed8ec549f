#pragma once
// The commands that approve a team run's plan or send it back for a
// revision (team_planning/plan_decisions.h).

#include "common/command_error.h"
#include "common/document_form.h"
#include "team_planning/plan_decisions.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace qm {

Result<boost::json::value, PlanApprovalError> approve_team_plan_command(TeamServices& services,
                                                                        const ApproveTeamPlanRequest& request,
                                                                        DocumentForm form);
Result<boost::json::value, CommandError> revise_team_plan_command(TeamServices& services,
                                                                  const ReviseTeamPlanRequest& request,
                                                                  DocumentForm form);

}  // namespace qm
