#pragma once
// The background thread that owns an executing team run: it runs the
// executor and settles every end but the successful one (blocked, failed,
// cancelled), then gives the run up.

#include "process/process.h"
#include "team_runs/team_executor.h"
#include "workspaces/workspace.h"

#include <memory>
#include <string>

namespace qm {

class TeamRunServices;

enum class TeamRunThreadStart { started, already_active, spawn_failed };

TeamRunThreadStart spawn_team_run_thread(const std::shared_ptr<TeamRunServices>& services, const std::string& run_id,
                                         const WorkspaceSummary& workspace,
                                         const TeamExecutionOptions& options = {});

// The thread's body; unregisters the run as its last step.
void run_team_run_thread(const std::shared_ptr<TeamRunServices>& services, const std::string& run_id,
                         const WorkspaceSummary& workspace, const CancelFlag& cancel,
                         const TeamExecutionOptions& options);

// Settles a run after the executor stopped with `failure`.
void settle_stopped_team_run(Database& database, const std::string& run_id, TeamExecutionFailure failure);

}  // namespace qm
