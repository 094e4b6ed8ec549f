#pragma once
// The agent run as stored in `agent_runs`: its one column list and every
// statement on that table (loading a run with its verification, inserting,
// the guarded status changes, the flags, and the queries other areas ask of
// it). Below every area that reads or writes runs.
//
// Functions that take a Database take the store lock for one statement or
// one short transaction; those that take a Connection expect the caller to
// hold it.

#include "run_records/run_record.h"
#include "run_records/verification_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

// The columns of an `agent_runs` row in the order `map_agent_run_row` reads
// them (a literal, so that statement texts can be joined from it).
#define QM_AGENT_RUN_COLUMNS                                                                                           \
    "id, task_id, agent, status, branch_name, worktree_path, base_commit, applied_at, cleaned_at, model, "             \
    "provider_id, effort, unread, needs_input, pid, exit_code, started_at, finished_at"

std::string agent_run_status_text(AgentRunStatus status);
bool is_final_run_status(AgentRunStatus status);

// ---- loading (the caller holds the store lock) ----
// The run's row with its verification (no events or output); none when no
// row has the id.
Result<std::optional<AgentRun>, StorageError> load_agent_run(Connection& connection, std::string_view run_id);
// The ids of the task's runs in the order they were made.
Result<std::vector<std::string>, StorageError> task_agent_run_ids(Connection& connection, const std::string& task_id);
// The status texts of the task's runs as stored.
Result<std::vector<std::string>, StorageError> task_agent_run_statuses(Connection& connection,
                                                                       const std::string& task_id);
// Whether a run works in the folder.
Result<bool, StorageError> agent_run_holds_worktree(Connection& connection, const std::string& folder);

// ---- writing ----
// A new queued run row under the given id.
Result<void, StorageError> insert_agent_run(Connection& connection, const std::string& id, const std::string& task_id,
                                            AgentKind agent, const std::optional<std::string>& model,
                                            const std::optional<std::string>& provider_id,
                                            const std::optional<std::string>& effort);
// The task's unfinished runs become cancelled (the caller's transaction).
Result<void, StorageError> cancel_unfinished_agent_runs(Connection& connection, const std::string& task_id,
                                                        const std::string& finished_at);

// Guarded status changes: whether a row changed.
Result<bool, StorageError> mark_agent_run_preparing(Database& database, const std::string& run_id,
                                                    const std::string& worktree_path, const std::string& branch,
                                                    const std::string& base_commit);
// `pid` is none when the agent had already ended by the time its terminal
// reported back.
Result<bool, StorageError> mark_agent_run_running(Database& database, const std::string& run_id,
                                                  std::optional<std::int64_t> pid);
Result<bool, StorageError> finish_agent_run(Database& database, const std::string& run_id, AgentRunStatus status,
                                            std::optional<std::int64_t> exit_code);
// Reopens a finished run that still has its worktree as hibernated.
Result<bool, StorageError> mark_agent_run_hibernated(Database& database, const std::string& run_id);
// Pauses a queued, preparing or running run.
Result<bool, StorageError> hibernate_agent_run_row(Database& database, const std::string& run_id);
// Puts a run that was hibernated before it ever started back in the queue.
Result<bool, StorageError> requeue_unstarted_agent_run(Database& database, const std::string& run_id);
Result<bool, StorageError> mark_agent_run_cleaned(Database& database, const std::string& run_id);
// Sets applied_at once, for a completed run.
Result<bool, StorageError> mark_agent_run_applied(Database& database, std::string_view run_id);
Result<bool, StorageError> delete_agent_run_row(Database& database, const std::string& run_id);

// Sets or clears the unread mark of every listed run, all or none.
Result<void, StorageError> set_agent_runs_unread(Database& database, const std::vector<std::string>& run_ids,
                                                 bool unread);
// Raising the flag also marks the run unread; lowering it leaves the unread
// mark as it was. Whether a row changed.
Result<bool, StorageError> set_run_needs_input(Database& database, const std::string& run_id, bool needs_input);

}  // namespace qm
