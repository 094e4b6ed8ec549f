#pragma once
// The run a review, an apply or a repair works on: its row (the store's
// AgentRun record with its verification, without events and output), its
// task's team run and visible workspace; and the history event that applying it
// records (the stale verification is marked through
// run_records/verification_store.h). Kept in the `run_records`
// namespace that the review's requests share.

#include "common/command_error.h"
#include "common/result.h"
#include "run_records/agent_run_store.h"
#include "run_records/lifecycle_batch.h"
#include "storage/storage_error.h"
#include "workspaces/workspace.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {
class Connection;
class Database;
}  // namespace qm

namespace qm::run_records {

struct AgentRunContext {
    AgentRun run;
    std::optional<std::string> team_run_id;
    WorkspaceSummary workspace;
};

// The run (UUID-checked id, looked up as sent), its task and the task's
// visible workspace, each read under its own hold of the store lock.
Result<AgentRunContext, CommandError> load_agent_run_context(Database& database, std::string_view run_id);

// Appends one "agent.run.applied" history event for the run's workspace, with
// the run, task and team-run ids and the outcome. Failures are logged only:
// history never fails the command that records it.
void record_run_applied_event(Database& database, const AgentRunContext& context, std::string_view outcome,
                              const std::vector<std::string>& files);

}  // namespace qm::run_records
