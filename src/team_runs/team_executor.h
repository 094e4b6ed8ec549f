#pragma once
// The engine of a team run: the integration worktree, one worker agent run
// per work item in dependency waves, each finished worker's changes carried
// into the integration worktree and committed per wave, and the run left
// awaiting review. A stop on the way is a failure value; the run thread
// settles the run's final state from it.

#include "common/result.h"
#include "process/process.h"
#include "team_runs/team_run_record.h"

#include <chrono>
#include <optional>
#include <string>

namespace qm {

class TeamRunServices;
struct WorkspaceSummary;

enum class TeamExecutionFailure { invalid_state, storage, git, worker_failed, conflict, cancelled, limit_exceeded };

std::string_view team_execution_failure_text(TeamExecutionFailure failure);

inline constexpr std::size_t MAX_WORKER_PROMPT_BYTES = 19'500;

inline constexpr const char* WORKER_FAILED_ERROR = "A team worker did not complete successfully.";
inline constexpr const char* WORKER_CONFLICT_ERROR = "Team worker changes overlap and require repair.";
inline constexpr const char* UNFINISHED_ITEMS_ERROR = "One or more approved work items could not be completed.";

// The prompt a worker gets for its work item.
std::string build_worker_prompt(const TeamRun& run, const TeamMember& member, const TeamWorkItemSummary& item);

// "quillmarrow/team/<first 8 of the run id>".
std::string team_integration_branch(std::string_view run_id);

struct TeamExecutionOptions {
    // How long one worker's agent run may take.
    std::chrono::steady_clock::duration worker_wait_limit = std::chrono::hours(1);
};

Result<void, TeamExecutionFailure> run_team_execution(TeamRunServices& services, const std::string& run_id,
                                                      const WorkspaceSummary& workspace, const CancelFlag& cancel,
                                                      const TeamExecutionOptions& options = {});

// One update of the status, the whole work item list and the error.
Result<void, TeamExecutionFailure> save_team_run_progress(Database& database, const std::string& run_id,
                                                          TeamRunStatus status,
                                                          const std::vector<TeamWorkItemSummary>& items,
                                                          const std::optional<std::string>& error);

}  // namespace qm
