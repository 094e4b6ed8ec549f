#pragma once
// The planner: one thread per team run that asks the team's orchestrator for
// a plan in a read-only agent run, gives it one repair turn, and stores the
// plan (awaiting approval, or executing at once) or fails the run with a
// fixed message.

#include "team_planning/team_services.h"

#include <memory>
#include <optional>
#include <string>

namespace qm {

// Registers the run and starts its planning thread; `feedback` makes it a
// revision of the stored plan. Nobody waits for the thread.
TeamThreadStart spawn_team_planning(const TeamServices& services, const std::string& team_run_id,
                                    const WorkspaceSummary& workspace, const std::optional<std::string>& feedback);

// The planner's body, on the calling thread.
void run_team_planning(const TeamServices& services, const std::string& team_run_id, const WorkspaceSummary& workspace,
                       const std::optional<std::string>& feedback, const std::atomic<bool>& cancel);

}  // namespace qm
