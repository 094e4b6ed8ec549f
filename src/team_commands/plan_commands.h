#pragma once
// Approving a team run's plan, which starts its execution, and sending the
// plan back for a revision with the user's feedback.

#include "common/command_error.h"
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

// The team run a command names: the store's failure as a command error,
// NOT_FOUND when no run has the id.
Result<TeamRun, CommandError> load_team_run_for_command(const TeamServices& services, const std::string& run_id);
// A command's update of a team run, with the same errors.
Result<TeamRun, CommandError> update_team_run_for_command(const TeamServices& services, const std::string& run_id,
                                                          const TeamRunUpdate& update);

Result<boost::json::value, CommandError> approve_team_plan(const TeamServices& services,
                                                           const ApproveTeamPlanRequest& request);
Result<boost::json::value, CommandError> revise_team_plan(const TeamServices& services,
                                                          const ReviseTeamPlanRequest& request);

Result<boost::json::value, CommandError> phase_seven_approve_team_plan(TeamServices& services,
                                                                       const ApproveTeamPlanRequest& request);
Result<boost::json::value, CommandError> phase_seven_revise_team_plan(TeamServices& services,
                                                                      const ReviseTeamPlanRequest& request);

}  // namespace qm
