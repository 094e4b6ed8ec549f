#pragma once
// Loading what reviewing, applying and repairing a run read: the run row (the
// store's AgentRun record, without its events and output), its task's
// workspace and its verification with checks. Small loaders of their own,
// kept in one namespace so that they sit beside the run life cycle's without
// clashing.

#include "common/command_error.h"
#include "common/result.h"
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

// The caller holds the store lock. None when the run has no verification row;
// an unknown status text fails with the Json kind.
Result<std::optional<FoundryVerification>, StorageError> load_foundry_verification(Connection& connection,
                                                                                   std::string_view run_id);

// The caller holds the store lock; none when no row has the id.
Result<std::optional<AgentRun>, StorageError> load_agent_run(Connection& connection, std::string_view run_id);

// The run (UUID-checked id, looked up as sent), its task and the task's
// visible workspace, each read under its own hold of the store lock.
Result<AgentRunContext, CommandError> load_agent_run_context(Database& database, std::string_view run_id);

// Sets applied_at once, for a completed run; whether a row changed.
Result<bool, StorageError> mark_agent_run_applied(Database& database, std::string_view run_id);

// Marks the verification and its finished checks stale in one transaction.
Result<void, StorageError> mark_foundry_verification_stale(Database& database, std::string_view run_id);

// Appends one "agent.run.applied" history event for the run's workspace, with
// the run, task and team-run ids and the outcome. Failures are logged only:
// history never fails the command that records it.
void record_run_applied_event(Database& database, const AgentRunContext& context, std::string_view outcome,
                              const std::vector<std::string>& files);

}  // namespace qm::run_records
