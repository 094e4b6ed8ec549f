#pragma once
// The task as stored in `tasks`: its one column list and every statement on
// that table (loading a row, inserting, the status writes, the queries other
// areas ask of it). Runs are in the agent run store; a task with its runs is
// loaded by the run life cycle.
//
// Functions that take a Database take the store lock for one statement;
// those that take a Connection expect the caller to hold it (and join the
// caller's transaction when one is open).

#include "run_records/run_record.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

// The columns of a `tasks` row in the order `map_task_row` reads them (a
// literal, so that statement texts can be joined from it).
#define QM_TASK_COLUMNS "created_at, id, prompt, status, team_run_id, updated_at, workspace_id"

// ---- reading ----
// The task's row without its runs; none when no row has the id.
Result<std::optional<AgentTask>, StorageError> load_task_row(Connection& connection, std::string_view task_id);
// The stored status text; none when no row has the id.
Result<std::optional<std::string>, StorageError> stored_task_status(Connection& connection, std::string_view task_id);

struct TaskOwners {
    std::string workspace_id;
    std::optional<std::string> team_run_id;
};
// The workspace and team run a task belongs to; none when no row has the id.
Result<std::optional<TaskOwners>, StorageError> load_task_owners(Connection& connection, std::string_view task_id);
// The ids of a team run's tasks, newest first.
Result<std::vector<std::string>, StorageError> team_run_task_ids(Connection& connection, std::string_view team_run_id);

// ---- writing ----
// A new queued task, created and updated at `now`.
Result<void, StorageError> insert_task(Connection& connection, std::string_view id, std::string_view workspace_id,
                                       const std::optional<std::string>& team_run_id, std::string_view prompt,
                                       std::string_view now);
// Writes the status even when it did not change.
Result<void, StorageError> write_task_status(Connection& connection, std::string_view task_id, TaskStatus status,
                                             std::string_view updated_at);
Result<void, StorageError> mark_task_cancelled(Connection& connection, std::string_view task_id,
                                               std::string_view updated_at);
// Whether a row was deleted.
Result<bool, StorageError> delete_task_row(Database& database, const std::string& task_id);

}  // namespace qm
