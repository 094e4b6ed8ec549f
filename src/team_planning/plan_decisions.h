#pragma once
// The user's decisions on a team run's plan: approving it, which starts its
// execution (and the board's sync for a team linked to GitHub), and sending
// it back for a revision with feedback. The team commands and the phone
// companion both decide through these.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/explained_command_error.h"
#include "common/json/record.h"
#include "team_planning/team_services.h"
#include "team_runs/team_run_record.h"
#include "teams/team_plan.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace qm {

struct ApproveTeamPlanRequest {
    std::optional<TeamPlan> plan;
    std::string run_id;
};
BOOST_DESCRIBE_STRUCT(ApproveTeamPlanRequest, (), (plan, run_id))

struct ReviseTeamPlanRequest {
    std::string message;
    std::string run_id;
};
BOOST_DESCRIBE_STRUCT(ReviseTeamPlanRequest, (), (message, run_id))

// A refused approval: the command's error, whose message is followed by the
// plan's broken rule when the plan was refused, so that the user who edited
// it learns which item to mend.
using PlanApprovalError = ExplainedCommandError;

// The team run a command names: the store's failure as a command error,
// NOT_FOUND when no run has the id.
Result<TeamRun, CommandError> load_team_run_for_command(const TeamServices& services, const std::string& run_id);
// A command's update of a team run, with the same errors.
Result<TeamRun, CommandError> update_team_run_for_command(const TeamServices& services, const std::string& run_id,
                                                          const TeamRunUpdate& update);

Result<boost::json::value, PlanApprovalError> approve_team_plan(const TeamServices& services,
                                                                const ApproveTeamPlanRequest& request,
                                                                DocumentForm form);
Result<boost::json::value, CommandError> revise_team_plan(const TeamServices& services,
                                                          const ReviseTeamPlanRequest& request, DocumentForm form);

}  // namespace qm
