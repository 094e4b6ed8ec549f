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
                                         const WorkspaceSummary& workspace, const TeamExecutionOptions& options = {});

// The thread's body; unregisters the run as its last step.
void run_team_run_thread(const std::shared_ptr<TeamRunServices>& services, const std::string& run_id,
                         const WorkspaceSummary& workspace, const CancelFlag& cancel,
                         const TeamExecutionOptions& options);

// Settles a run after the executor stopped with `failure`.
void settle_stopped_team_run(Database& database, const std::string& run_id, TeamExecutionFailure failure);

// At start-up, after the store marked runs that the last session left
// running as failed: their work items that were still running or queued get
// the end a run thread would have given them (failed, cancelled), so that no
// item of a finished run looks as if it were still at work.
void settle_interrupted_team_runs(Database& database);

}  // namespace qm
