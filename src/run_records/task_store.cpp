/*
 * Reads and writes rows of `tasks`, with one statement per function. The single-row readers bind
 * the id, step once and return an empty optional when no row comes, which keeps a missing task
 * apart from a storage error. The update functions do not tell whether a row matched; only the
 * delete does.
 */
#include "run_records/task_store.h"

#include "common/json/record.h"
#include "run_records/agent_run_store.h"
#include "storage/database.h"
#include "storage/statement_rows.h"

namespace qm {

Result<std::optional<AgentTask>, StorageError> load_task_row(Connection& connection, std::string_view task_id)
{
    auto row = TRY(connection.prepare_cached("SELECT " QM_TASK_COLUMNS " FROM tasks WHERE id = ?"));
    row.bind(1, task_id);
    if (!TRY(row.step()))
        return std::nullopt;
    // A stored status outside the vocabulary leaves here as a Json error, not as the mapper's
    // access error.
    return TRY(map_task_row(row).map_error(as_stored_text_error));
}

Result<std::optional<std::string>, StorageError> stored_task_status(Connection& connection, std::string_view task_id)
{
    auto current = TRY(connection.prepare_cached("SELECT status FROM tasks WHERE id = ?"));
    current.bind(1, task_id);
    if (!TRY(current.step()))
        return std::nullopt;
    // The text is returned as stored, without a check against `TaskStatus`, so an unknown name is
    // no error here. The roll-up only compares it with "cancelled".
    return TRY(current.text(0));
}

Result<std::optional<TaskOwners>, StorageError> load_task_owners(Connection& connection, std::string_view task_id)
{
    auto task = TRY(connection.prepare_cached("SELECT workspace_id, team_run_id FROM tasks WHERE id = ?"));
    task.bind(1, task_id);
    if (!TRY(task.step()))
        return std::nullopt;
    TaskOwners owners;
    owners.workspace_id = TRY(task.text(0));
    owners.team_run_id = TRY(task.optional_text(1));
    return owners;
}

Result<std::vector<std::string>, StorageError> team_run_task_ids(Connection& connection, std::string_view team_run_id)
{
    // `rowid` settles the order of tasks with the same `created_at`, which would otherwise be
    // undefined; the higher rowid comes first.
    auto select = TRY(connection.prepare("SELECT id FROM tasks WHERE team_run_id = ? ORDER BY created_at DESC, "
                                         "rowid DESC"));
    select.bind(1, team_run_id);
    return first_column_texts(select);
}

Result<void, StorageError> insert_task(Connection& connection, std::string_view id, std::string_view workspace_id,
                                       const std::optional<std::string>& team_run_id, std::string_view prompt,
                                       std::string_view now)
{
    auto insert = TRY(connection.prepare_cached(
        "INSERT INTO tasks (id, workspace_id, team_run_id, prompt, status, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)"));
    // Parameters are bound by position in the order of the column list, and `now` is bound twice
    // so that both times start out equal.
    insert.bind(1, id).bind(2, workspace_id).bind(3, team_run_id).bind(4, prompt).bind(5, "queued");
    insert.bind(6, now).bind(7, now);
    return insert.run();
}

Result<void, StorageError> write_task_status(Connection& connection, std::string_view task_id, TaskStatus status,
                                             std::string_view updated_at)
{
    auto update = TRY(connection.prepare_cached("UPDATE tasks SET status = ?, updated_at = ? WHERE id = ?"));
    // The status is stored as its name, the form the mapper and the roll-up's text comparisons
    // work on.
    update.bind(1, record::enum_name(status)).bind(2, updated_at).bind(3, task_id);
    return update.run();
}

// Overwrites whatever status the task has and leaves its runs alone. The roll-up later reads this
// text back to decide between cancelled and failed when the runs ended in a mix.
Result<void, StorageError> mark_task_cancelled(Connection& connection, std::string_view task_id,
                                               std::string_view updated_at)
{
    auto task = TRY(connection.prepare_cached("UPDATE tasks SET status = 'cancelled', updated_at = ? WHERE id = ?"));
    task.bind(1, updated_at).bind(2, task_id);
    return task.run();
}

Result<bool, StorageError> delete_task_row(Database& database, const std::string& task_id)
{
    auto guard = TRY(lock_storage(database));
    auto remove = TRY(guard->prepare_cached("DELETE FROM tasks WHERE id = ?"));
    remove.bind(1, task_id);
    TRY(remove.run());
    // The count belongs to the connection's latest change, so it is read while the guard still
    // holds the lock; another write in between would replace it. An unknown id deletes nothing and
    // gives false, not an error.
    return guard->changes() > 0;
}

}  // namespace qm
