/*
 * Keeps the records of thread applications in one table, workspace_thread_apply_operations. A
 * record enters through insert_thread_apply_operation, is read back through map_operation_row, and
 * changes status through updates whose WHERE names the status expected, so a move made twice or
 * out of order changes no row. Functions that take a Database lock the storage themselves, while
 * mark_apply_operation_applied takes a Connection and works under what its caller already holds.
 */
#include "threads/thread_apply_operations.h"

#include "common/json/json_text.h"
#include "common/uuid.h"
#include "storage/database.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace qm {

namespace {

// The order counts: map_operation_row reads these by position from 0 (id is 0, undone_at is 8),
// and the insert binds them from 1 (id is 1, undone_at is 9). A new column needs both changed, and
// one more placeholder in the insert.
constexpr const char* OPERATION_COLUMNS =
    "id, thread_id, workspace_id, pre_apply_checkpoint_id, applied_checkpoint_id, changed_paths_json, status, "
    "created_at, undone_at";

// A std::string can carry a NUL inside it, where code reading the path as a C string would stop
// early and see another path.
bool invalid_changed_path(const std::string& path)
{
    return path.empty() || path.size() > 4096 || path.find('\0') != std::string::npos;
}

// Builds a record from the current row of a query that selected OPERATION_COLUMNS. Paths that do
// not parse as a JSON array of strings are an error, not an empty list, since an undo may only use
// the paths recorded here.
Result<WorkspaceThreadApplyOperation, StorageError> map_operation_row(const Statement& row)
{
    WorkspaceThreadApplyOperation operation;
    auto paths_text = TRY(row.text(5));
    auto paths = parse_optional_json(paths_text);
    if (!paths || !paths->is_array())
        return tl::unexpected(StorageError::json("changed_paths_json is not an array"));
    for (const auto& path : paths->get_array()) {
        if (!path.is_string())
            return tl::unexpected(StorageError::json("changed_paths_json holds a value that is not text"));
        operation.changed_paths.emplace_back(path.get_string());
    }
    operation.id = TRY(row.text(0));
    operation.thread_id = TRY(row.text(1));
    operation.workspace_id = TRY(row.text(2));
    operation.pre_apply_checkpoint_id = TRY(row.text(3));
    operation.applied_checkpoint_id = TRY(row.text(4));
    operation.status = TRY(row.text(6));
    operation.created_at = TRY(row.text(7));
    operation.undone_at = TRY(row.optional_text(8));
    return operation;
}

// Runs one status update and tells whether it changed a row. False is not an error: no record has
// this id, or it stands in another status. `first` serves SQL with a value ahead of the id: when
// given it is bound at 1 and the id at 2, otherwise the id is at 1.
Result<bool, StorageError> move_status(Database& database, std::string_view id, const char* sql,
                                       std::optional<std::string_view> first = std::nullopt)
{
    if (!parse_uuid(id))
        return tl::unexpected(StorageError::validation());
    auto storage = TRY(lock_storage(database));
    auto update = TRY(storage->prepare_cached(sql));
    int index = 1;
    if (first)
        update.bind(index++, *first);
    update.bind(index, id);
    TRY(update.run());
    // Read before the storage is let go, so that the count belongs to this update and not to a
    // later statement.
    return storage->changes() > 0;
}

}  // namespace

Result<void, StorageError> insert_thread_apply_operation(Database& database,
                                                         const WorkspaceThreadApplyOperation& operation)
{
    // The two accepted statuses ask opposite things of applied_checkpoint_id: empty for
    // "applying", a UUID for "applied". A record cannot start in a later status such as "undoing".
    bool applying = operation.status == APPLY_OPERATION_APPLYING;
    if (!parse_uuid(operation.id) || !parse_uuid(operation.thread_id) ||
        !parse_uuid(operation.pre_apply_checkpoint_id) ||
        (applying ? !operation.applied_checkpoint_id.empty() : !parse_uuid(operation.applied_checkpoint_id)) ||
        operation.workspace_id.empty() || operation.workspace_id.size() > 200 ||
        operation.changed_paths.size() > 4096 || (!applying && operation.status != APPLY_OPERATION_APPLIED) ||
        operation.created_at.empty())
        return tl::unexpected(StorageError::validation());
    boost::json::array paths;
    // Paths are checked before the storage is locked, so one bad path refuses the whole record. No
    // paths at all is accepted and stored as an empty array.
    for (const auto& path : operation.changed_paths) {
        if (invalid_changed_path(path))
            return tl::unexpected(StorageError::validation());
        paths.emplace_back(path);
    }
    auto storage = TRY(lock_storage(database));
    auto insert = TRY(storage->prepare_cached(std::string("INSERT INTO workspace_thread_apply_operations (") +
                                              OPERATION_COLUMNS + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    insert.bind(1, operation.id)
        .bind(2, operation.thread_id)
        .bind(3, operation.workspace_id)
        .bind(4, operation.pre_apply_checkpoint_id)
        .bind(5, operation.applied_checkpoint_id)
        .bind(6, to_json_text(paths))
        .bind(7, operation.status)
        .bind(8, operation.created_at)
        .bind(9, operation.undone_at);
    return insert.run();
}

// Finds a record only when the thread and both checkpoints match. The applied checkpoint must read
// as a UUID, so a record still "applying", which holds none, cannot be reached this way.
Result<std::optional<WorkspaceThreadApplyOperation>, StorageError> load_thread_apply_operation(
    Database& database, std::string_view thread_id, std::string_view pre_apply_checkpoint_id,
    std::string_view applied_checkpoint_id)
{
    if (!parse_uuid(thread_id) || !parse_uuid(pre_apply_checkpoint_id) || !parse_uuid(applied_checkpoint_id))
        return tl::unexpected(StorageError::validation());
    auto storage = TRY(lock_storage(database));
    auto query = TRY(storage->prepare_cached(
        std::string("SELECT ") + OPERATION_COLUMNS +
        " FROM workspace_thread_apply_operations WHERE thread_id=? AND pre_apply_checkpoint_id=? AND "
        "applied_checkpoint_id=?"));
    query.bind(1, thread_id).bind(2, pre_apply_checkpoint_id).bind(3, applied_checkpoint_id);
    if (!TRY(query.step()))
        return std::nullopt;
    return TRY(map_operation_row(query));
}

// Takes a record in whatever status it stands; an unknown id gives none.
Result<std::optional<WorkspaceThreadApplyOperation>, StorageError> load_thread_apply_operation_by_id(
    Database& database, std::string_view id)
{
    auto storage = TRY(lock_storage(database));
    auto query = TRY(storage->prepare_cached(std::string("SELECT ") + OPERATION_COLUMNS +
                                             " FROM workspace_thread_apply_operations WHERE id=?"));
    query.bind(1, id);
    if (!TRY(query.step()))
        return std::nullopt;
    return TRY(map_operation_row(query));
}

Result<std::vector<WorkspaceThreadApplyOperation>, StorageError> list_unfinished_thread_apply_operations(
    Database& database)
{
    auto storage = TRY(lock_storage(database));
    // Records with the same created_at fall back to rowid, so their order is settled. The statuses
    // are written out in the SQL and must stay in step with the constants in the header.
    auto query = TRY(storage->prepare_cached(std::string("SELECT ") + OPERATION_COLUMNS +
                                             " FROM workspace_thread_apply_operations WHERE status IN ('applying', "
                                             "'undoing') ORDER BY created_at, rowid"));
    std::vector<WorkspaceThreadApplyOperation> operations;
    // One row that cannot be read fails the whole list.
    while (TRY(query.step()))
        operations.push_back(TRY(map_operation_row(query)));
    return operations;
}

// Of two undos of the same record only one gets true: the first moves it away from "applied" and
// the second finds no row.
Result<bool, StorageError> mark_apply_operation_undoing(Database& database, std::string_view id)
{
    return move_status(database, id,
                       "UPDATE workspace_thread_apply_operations SET status='undoing' WHERE id=? AND status='applied'");
}

Result<bool, StorageError> restore_apply_operation_applied(Database& database, std::string_view id)
{
    return move_status(database, id,
                       "UPDATE workspace_thread_apply_operations SET status='applied' WHERE id=? AND status='undoing'");
}

// The time, 1 to 80 bytes, is written in the same update as the status, so a record does not
// become "undone" without it.
Result<bool, StorageError> mark_apply_operation_undone(Database& database, std::string_view id,
                                                       std::string_view undone_at)
{
    if (undone_at.empty() || undone_at.size() > 80)
        return tl::unexpected(StorageError::validation());
    return move_status(
        database, id,
        "UPDATE workspace_thread_apply_operations SET status='undone', undone_at=? WHERE id=? AND status='undoing'",
        undone_at);
}

Result<bool, StorageError> mark_apply_operation_interrupted(Database& database, std::string_view id)
{
    return move_status(database, id,
                       "UPDATE workspace_thread_apply_operations SET status='interrupted' WHERE id=? AND "
                       "status='applying'");
}

// Status, checkpoint and paths change in one update, so no reader finds "applied" without its
// checkpoint. changed_paths_json must be a JSON array of strings, or map_operation_row refuses the
// row when it is next read.
Result<bool, StorageError> mark_apply_operation_applied(Connection& connection, std::string_view id,
                                                        std::string_view applied_checkpoint_id,
                                                        std::string_view changed_paths_json)
{
    auto record = TRY(connection.prepare_cached(
        "UPDATE workspace_thread_apply_operations SET status='applied', applied_checkpoint_id=?, "
        "changed_paths_json=? WHERE id=? AND status='applying'"));
    record.bind(1, applied_checkpoint_id).bind(2, changed_paths_json).bind(3, id);
    TRY(record.run());
    return connection.changes() > 0;
}

}  // namespace qm
