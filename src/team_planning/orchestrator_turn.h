#pragma once
// Waiting for one turn of an agent run that the planner or the guidance
// delivery launched, and resuming it in the same session for the next.

#include "runs/run_launch.h"
#include "team_planning/plan_reply.h"
#include "team_planning/team_services.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace qm {

struct OrchestratorTurn {
    AgentRun run;
    std::string reply;
    AgentTask task;
};

inline constexpr std::chrono::hours MAX_ORCHESTRATOR_TURN{1};

// Waits for the run to finish, at most `limit`, or until `stop` is raised.
// none: the limit passed, the run vanished or could not be read, or the
// wait was stopped.
std::optional<AgentRun> wait_for_team_agent_run(const TeamServices& services, const std::string& run_id,
                                                const std::atomic<bool>* stop,
                                                std::chrono::steady_clock::duration limit = MAX_ORCHESTRATOR_TURN);

// Cancels the task's rows and stops the run's terminal, ignoring failures.
void abandon_agent_turn(const TeamServices& services, const std::string& task_id, const std::string& run_id);

// The run after a completed, read-only turn, with the final-output file
// stored as its output when the output lacks it.
Result<AgentRun, PlanningFailure> await_orchestrator_turn(const TeamServices& services, const std::string& task_id,
                                                          const std::string& run_id, const std::atomic<bool>* stop);

Result<OrchestratorTurn, PlanningFailure> resume_orchestrator_turn(const TeamServices& services,
                                                                   const WorkspaceSummary& workspace,
                                                                   const OrchestratorTurn& previous,
                                                                   const std::string& prompt, bool read_only,
                                                                   const std::optional<boost::json::value>& schema,
                                                                   const std::atomic<bool>* stop);

// The launch options of every planner and guidance turn.
AgentLaunchOptions team_turn_options(bool resume, bool read_only, const std::optional<boost::json::value>& schema);

// The sequence of the run's newest output chunk, when it has any.
std::optional<std::int64_t> last_output_sequence(const AgentRun& run);

}  // namespace qm
