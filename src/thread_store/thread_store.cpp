/*
 * Reads and changes the rows of `workspace_threads` with SQLite statements, and converts between
 * stored text and the thread enumerations. A load or listing selects the one shared column list
 * and passes its rows through one mapper, so the list's order and the mapper's indexes must change
 * together. Most single-thread writes put their conditions in the WHERE clause, which makes the
 * check and the change one statement; a false result then means that no row matched, whether the
 * id is unknown or a condition refused it. The status names are written out again inside the SQL
 * texts, so a renamed or added status has to be followed there too.
 */
#include "thread_store/thread_store.h"

#include "common/json/json_text.h"
#include "common/text.h"
#include "common/uuid.h"
#include "storage/database.h"

#include <initializer_list>

namespace qm {

namespace {

// Column 22 of every thread query. A request counts until a later user
// message or completed turn, or until its own answer (same request key).
// Payloads that are not JSON count as having no request id.
constexpr const char* NEEDS_INPUT_EXPRESSION =
    "CASE WHEN workspace_threads.archived_at IS NULL AND (workspace_threads.status IN ('waiting-input', "
    "'\"waiting-input\"') OR EXISTS (SELECT 1 FROM workspace_thread_events requested WHERE requested.thread_id = "
    "workspace_threads.id AND requested.kind IN ('approval-requested', 'question-requested') AND NOT EXISTS "
    "(SELECT 1 FROM workspace_thread_events later WHERE later.thread_id = requested.thread_id AND later.sequence > "
    "requested.sequence AND (later.kind IN ('user-message', 'turn-completed') OR (later.kind = CASE requested.kind "
    "WHEN 'approval-requested' THEN 'approval-resolved' ELSE 'question-resolved' END AND COALESCE(CASE WHEN "
    "json_valid(later.payload_json) THEN json_extract(later.payload_json, '$.requestId') END, later.item_id, "
    "later.id) = COALESCE(CASE WHEN json_valid(requested.payload_json) THEN json_extract(requested.payload_json, "
    "'$.requestId') END, requested.item_id, requested.id)))))) THEN 1 ELSE 0 END AS needs_input";

// The select list whose positions `map_workspace_thread_row` reads by number, from 0 for `id` to
// 22 for `needs_input`. A new column belongs at a place where the mapper's indexes are changed
// with it. The last expression names `workspace_threads` in full, so a query that uses this list
// must select from that table without giving it an alias.
const std::string& thread_columns()
{
    // Built on the first call and kept for the life of the process, which lets the function hand
    // out a reference. The `updated_at` of this list is the activity time, or the creation time
    // when there was no activity yet, and not the stored column of that name. An ORDER BY on
    // `updated_at` sorts by this alias as well.
    static const std::string columns =
        std::string("id, workspace_id, tab_id, folder_id, provider, title, model, provider_id, effort, "
                    "permission_mode, status, unread, worktree_path, branch_name, base_commit, provider_session_id, "
                    "created_at, COALESCE(last_activity_at, created_at) AS updated_at, applied_at, archived_at, "
                    "error, last_event_sequence, ") +
        NEEDS_INPUT_EXPRESSION;
    return columns;
}

// UTC with milliseconds at a fixed width, so that comparing two such texts also compares their
// times. The sorting of the lists and the MAX in `note_thread_event` compare times as text and
// depend on a common form.
constexpr const char* NOW_SQL = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// A stored enumeration: first as JSON text (a quoted name), then as a bare name.
template <class Enum, class FromName>
Result<Enum, StorageError> read_enum_column(const Statement& row, int column, FromName from_name)
{
    // Both spellings lead to the same value: `"waiting-input"` with its quotes parses as a JSON
    // string and is looked up without them, while the bare waiting-input is no JSON and reaches
    // the second lookup. A name unknown in both forms is an error, not a default.
    auto text = TRY(row.text(column));
    if (auto json = parse_optional_json(text); json && json->is_string())
        if (auto value = from_name(std::string_view(json->get_string())))
            return *value;
    if (auto value = from_name(std::string_view(text)))
        return *value;
    return tl::unexpected(StorageError::json("unknown variant `" + text + "`"));
}

// Same two steps as `read_enum_column`, but the JSON form goes through the record reader of
// `AgentKind` and the bare form through the agent's id, which is the form
// `insert_workspace_thread` writes.
Result<AgentKind, StorageError> read_thread_agent_column(const Statement& row, int column)
{
    auto text = TRY(row.text(column));
    if (auto json = parse_optional_json(text))
        if (auto agent = record::read<AgentKind>(*json))
            return *agent;
    if (auto agent = agent_kind_from_id(text))
        return *agent;
    return tl::unexpected(StorageError::json("unknown variant `" + text + "`"));
}

// Builds the thread from one row of a `thread_columns` query on which `step` has just returned
// true. The first column that can't be read ends the mapping with its error, so no half-filled
// thread gets out.
Result<WorkspaceThread, StorageError> map_workspace_thread_row(const Statement& row)
{
    WorkspaceThread thread;
    thread.needs_input = TRY(row.int64(22)) != 0;
    thread.id = TRY(row.text(0));
    thread.workspace_id = TRY(row.text(1));
    thread.tab_id = TRY(row.text(2));
    thread.folder_id = TRY(row.optional_text(3));
    thread.agent = TRY(read_thread_agent_column(row, 4));
    thread.title = TRY(row.text(5));
    thread.model = TRY(row.optional_text(6));
    thread.provider_id = TRY(row.optional_text(7));
    thread.effort = TRY(row.optional_text(8));
    thread.permission_mode = TRY(read_enum_column<ThreadPermissionMode>(row, 9, permission_mode_from_name));
    thread.status = TRY(read_enum_column<WorkspaceThreadStatus>(row, 10, thread_status_from_name));
    thread.unread = TRY(row.int64(11)) != 0;
    thread.worktree_path = TRY(row.text(12));
    thread.branch_name = TRY(row.text(13));
    thread.base_commit = TRY(row.text(14));
    thread.provider_session_id = TRY(row.optional_text(15));
    thread.created_at = TRY(row.text(16));
    // Holds the activity time computed by the query. A thread read back can therefore show another
    // `updated_at` than the one given to `insert_workspace_thread`, which fills the stored column.
    thread.updated_at = TRY(row.text(17));
    thread.applied_at = TRY(row.optional_text(18));
    thread.archived_at = TRY(row.optional_text(19));
    thread.last_error = TRY(row.optional_text(20));
    thread.last_event_sequence = TRY(row.int64(21));
    return thread;
}

// Ends the WHERE clause of the two base commit writes. Despite its name it also admits the
// statuses failed and stopped, since it excludes the busy ones and archived. It holds no
// placeholders, so appending it leaves the numbering of the values before it unchanged.
constexpr const char* THREAD_IDLE_CONDITION =
    "applied_at IS NULL AND archived_at IS NULL AND status NOT IN ('starting', 'running', 'waiting-input', "
    "'archived')";

// The limit counts bytes: 128 pass, 129 do not. White space is looked for by code point, because a
// white space character outside ASCII takes several bytes and would be missed byte by byte;
// `next_code_point` moves `pos` forward, which is what advances the loop.
bool valid_base_commit(std::string_view commit)
{
    if (commit.empty() || commit.size() > 128 || !has_no_control_characters(commit))
        return false;
    for (std::size_t pos = 0; pos < commit.size();)
        if (is_white_space(next_code_point(commit, pos)))
            return false;
    return true;
}

// Every thread the query's rows hold, in their order.
Result<std::vector<WorkspaceThread>, StorageError> threads_of(Statement& query)
{
    // The query must have its values bound already. One unreadable row fails the whole list and
    // discards the threads gathered so far; no rows give an empty list.
    std::vector<WorkspaceThread> threads;
    while (TRY(query.step()))
        threads.push_back(TRY(map_workspace_thread_row(query)));
    return threads;
}

// Binds the values to placeholders 1, 2, 3 and so on in the order given, so the caller's list must
// follow the order of the question marks in `sql`. `changes` is asked right after the run because
// the next write on the connection would replace its count. SQLite counts matched rows, so writing
// a value the row already had still gives true.
Result<bool, StorageError> update_thread_row(Connection& connection, const char* sql,
                                             std::initializer_list<std::string_view> values)
{
    auto update = TRY(connection.prepare_cached(sql));
    int index = 1;
    for (auto value : values)
        update.bind(index++, value);
    TRY(update.run());
    return connection.changes() > 0;
}

}  // namespace

std::string_view thread_status_name(WorkspaceThreadStatus status)
{
    // These names are what the table stores and what the SQL conditions compare with. The switch
    // has no default, which lets a compiler warn about an enumerator without a name; the return
    // after it covers a value outside the enumeration.
    switch (status) {
    case WorkspaceThreadStatus::idle: return "idle";
    case WorkspaceThreadStatus::starting: return "starting";
    case WorkspaceThreadStatus::running: return "running";
    case WorkspaceThreadStatus::waiting_input: return "waiting-input";
    case WorkspaceThreadStatus::failed: return "failed";
    case WorkspaceThreadStatus::stopped: return "stopped";
    case WorkspaceThreadStatus::archived: return "archived";
    }
    return "idle";
}

std::optional<WorkspaceThreadStatus> thread_status_from_name(std::string_view name)
{
    // Searches by the names of `thread_status_name`, so both directions agree. A new status must
    // join this list as well, or rows stored with it would fail to load.
    for (auto status : {WorkspaceThreadStatus::idle, WorkspaceThreadStatus::starting, WorkspaceThreadStatus::running,
                        WorkspaceThreadStatus::waiting_input, WorkspaceThreadStatus::failed,
                        WorkspaceThreadStatus::stopped, WorkspaceThreadStatus::archived})
        if (thread_status_name(status) == name)
            return status;
    return std::nullopt;
}

std::string_view thread_permission_mode_name(ThreadPermissionMode mode)
{
    return mode == ThreadPermissionMode::yolo ? "yolo" : "standard";
}

// An unknown name gives no value, which makes a row that holds it fail to load instead of quietly
// becoming standard.
std::optional<ThreadPermissionMode> permission_mode_from_name(std::string_view name)
{
    if (name == "standard")
        return ThreadPermissionMode::standard;
    if (name == "yolo")
        return ThreadPermissionMode::yolo;
    return std::nullopt;
}

// The same three statuses stand in the SQL conditions that protect a busy thread, there together
// with archived. A further busy status has to be added in both places.
bool is_thread_turn_active(WorkspaceThreadStatus status)
{
    return status == WorkspaceThreadStatus::starting || status == WorkspaceThreadStatus::running ||
           status == WorkspaceThreadStatus::waiting_input;
}

// An unknown id is a success without a value; an error means that the statement failed or that the
// row could not be read.
Result<std::optional<WorkspaceThread>, StorageError> load_workspace_thread(Connection& connection,
                                                                           std::string_view thread_id)
{
    auto row = TRY(connection.prepare_cached("SELECT " + thread_columns() + " FROM workspace_threads WHERE id = ?"));
    row.bind(1, thread_id);
    if (!TRY(row.step()))
        return std::nullopt;
    return TRY(map_workspace_thread_row(row));
}

Result<std::optional<WorkspaceThread>, StorageError> load_workspace_thread(Database& database,
                                                                           std::string_view thread_id)
{
    // The guard stays alive until the other overload has returned, so the row is stepped and
    // mapped under the lock.
    auto storage = TRY(lock_storage(database));
    return load_workspace_thread(*storage, thread_id);
}

Result<std::vector<WorkspaceThread>, StorageError> list_workspace_threads(Database& database,
                                                                          std::string_view workspace_id,
                                                                          const std::optional<std::string>& tab_id)
{
    auto storage = TRY(lock_storage(database));
    // The text has two forms, with and without the tab condition, and placeholder 2 exists in just
    // one of them. That is why the tab is bound under the same test below.
    auto query = TRY(storage->prepare_cached(
        "SELECT " + thread_columns() + " FROM workspace_threads WHERE workspace_id = ?" +
        (tab_id ? " AND tab_id = ?" : "") + " AND archived_at IS NULL ORDER BY updated_at DESC, rowid DESC"));
    query.bind(1, workspace_id);
    if (tab_id)
        query.bind(2, *tab_id);
    return threads_of(query);
}

Result<std::vector<WorkspaceThread>, StorageError> list_listed_threads(Connection& connection)
{
    // A thread whose workspace has no row in `workspaces` is left out like one of a hidden
    // workspace. Sorting by workspace first keeps the threads of a workspace next to each other in
    // the result.
    auto query = TRY(connection.prepare_cached(
        "SELECT " + thread_columns() +
        " FROM workspace_threads WHERE archived_at IS NULL AND workspace_id IN (SELECT id FROM workspaces WHERE "
        "is_visible = 1) ORDER BY workspace_id, updated_at DESC, rowid DESC"));
    return threads_of(query);
}

Result<void, StorageError> insert_workspace_thread(Database& database, const WorkspaceThread& thread)
{
    // Checked before the lock is taken, so a bad id costs no wait for the store.
    if (!parse_uuid(thread.id))
        return tl::unexpected(StorageError::validation());
    auto storage = TRY(lock_storage(database));
    auto insert = TRY(storage->prepare_cached(
        "INSERT INTO workspace_threads (id, workspace_id, tab_id, folder_id, provider, title, model, provider_id, "
        "effort, permission_mode, status, unread, worktree_path, branch_name, base_commit, provider_session_id, "
        "created_at, updated_at, applied_at, archived_at, error, last_event_sequence) VALUES (?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // The placeholders follow the column order of `thread_columns`, counted from 1 instead of 0:
    // `status` is read at 10 and bound at 11. `needs_input` is computed by the queries and so has
    // no place here, and `last_activity_at` and `title_is_custom` are left to the table's
    // defaults.
    insert.bind(1, thread.id)
        .bind(2, thread.workspace_id)
        .bind(3, thread.tab_id)
        .bind(4, thread.folder_id)
        .bind(5, agent_kind_id(thread.agent))
        .bind(6, thread.title)
        .bind(7, thread.model)
        .bind(8, thread.provider_id)
        .bind(9, thread.effort)
        .bind(10, thread_permission_mode_name(thread.permission_mode))
        .bind(11, thread_status_name(thread.status))
        .bind(12, thread.unread ? 1 : 0)
        .bind(13, thread.worktree_path)
        .bind(14, thread.branch_name)
        .bind(15, thread.base_commit)
        .bind(16, thread.provider_session_id)
        .bind(17, thread.created_at)
        .bind(18, thread.updated_at)
        .bind(19, thread.applied_at)
        .bind(20, thread.archived_at)
        .bind(21, thread.last_error)
        .bind(22, thread.last_event_sequence);
    return insert.run();
}

Result<bool, StorageError> clear_thread_applied(Database& database, std::string_view thread_id)
{
    if (!parse_uuid(thread_id))
        return tl::unexpected(StorageError::validation());
    auto storage = TRY(lock_storage(database));
    // `THREAD_IDLE_CONDITION` can't serve here because it demands an unapplied thread, while this
    // statement needs an applied one. A second call in a row matches nothing and returns false.
    auto update = TRY(storage->prepare_cached(
        std::string("UPDATE workspace_threads SET applied_at = NULL, updated_at = ") + NOW_SQL +
        " WHERE id = ? AND applied_at IS NOT NULL AND archived_at IS NULL AND status NOT IN ('starting', "
        "'running', 'waiting-input', 'archived')"));
    update.bind(1, thread_id);
    TRY(update.run());
    return storage->changes() > 0;
}

Result<bool, StorageError> set_workspace_thread_status(Database& database, std::string_view thread_id,
                                                       WorkspaceThreadStatus status)
{
    auto storage = TRY(lock_storage(database));
    // The id alone selects the row, whatever status it has now. Setting archived this way would
    // leave `archived_at` empty; `archive_workspace_thread` writes both.
    auto update = TRY(storage->prepare_cached(std::string("UPDATE workspace_threads SET status = ?, updated_at = ") +
                                              NOW_SQL + " WHERE id = ?"));
    update.bind(1, thread_status_name(status)).bind(2, thread_id);
    TRY(update.run());
    return storage->changes() > 0;
}

Result<bool, StorageError> mark_workspace_thread_ready(Database& database, std::string_view thread_id)
{
    auto storage = TRY(lock_storage(database));
    // Testing the status inside the UPDATE leaves no gap in which a send could write starting
    // between a read and this write. False means an unknown id or a thread that keeps its starting
    // status.
    auto update = TRY(
        storage->prepare_cached(std::string("UPDATE workspace_threads SET status = 'idle', updated_at = ") + NOW_SQL +
                                " WHERE id = ? AND status != 'starting'"));
    update.bind(1, thread_id);
    TRY(update.run());
    return storage->changes() > 0;
}

Result<bool, StorageError> set_workspace_thread_error(Database& database, std::string_view thread_id,
                                                      const std::optional<std::string>& message)
{
    // Counts bytes, so 1,024 pass and 1,025 are refused before the store is locked. Refusing an
    // empty message leaves NULL as the one form of "no error" that this function writes.
    if (message && (message->empty() || message->size() > MAX_THREAD_ERROR_BYTES))
        return tl::unexpected(StorageError::validation());
    auto storage = TRY(lock_storage(database));
    auto update = TRY(storage->prepare_cached(std::string("UPDATE workspace_threads SET error = ?, updated_at = ") +
                                              NOW_SQL + " WHERE id = ?"));
    update.bind(1, message).bind(2, thread_id);
    TRY(update.run());
    return storage->changes() > 0;
}

Result<bool, StorageError> set_workspace_thread_provider_session(Database& database, std::string_view thread_id,
                                                                 const std::optional<std::string>& session_id)
{
    auto storage = TRY(lock_storage(database));
    auto update = TRY(
        storage->prepare_cached(std::string("UPDATE workspace_threads SET provider_session_id = ?, updated_at = ") +
                                NOW_SQL + " WHERE id = ?"));
    update.bind(1, session_id).bind(2, thread_id);
    TRY(update.run());
    return storage->changes() > 0;
}

Result<bool, StorageError> thread_holds_worktree(Connection& connection, const std::string& folder)
{
    // Archived and applied threads count too, as there is no condition on either. SELECT EXISTS
    // yields exactly one row, holding 0 or 1, so the result of the step needs no test beyond its
    // error.
    auto statement = TRY(connection.prepare("SELECT EXISTS (SELECT 1 FROM workspace_threads WHERE worktree_path = ?)"));
    statement.bind(1, folder);
    TRY(statement.step());
    return TRY(statement.int64(0)) != 0;
}

Result<bool, StorageError> write_derived_thread_title(Connection& connection, std::string_view thread_id,
                                                      std::string_view title)
{
    // The flag is tested in the same statement that writes, so a title the user has just set can't
    // be overwritten by a derived one. The flag itself stays 0, and later derived titles may
    // replace this one.
    auto update = TRY(connection.prepare_cached(std::string("UPDATE workspace_threads SET title = ?, updated_at = ") +
                                                NOW_SQL + " WHERE id = ? AND title_is_custom = 0"));
    update.bind(1, title).bind(2, thread_id);
    TRY(update.run());
    return connection.changes() > 0;
}

Result<bool, StorageError> write_custom_thread_title(Connection& connection, std::string_view thread_id,
                                                     std::string_view title)
{
    // Sets `title_is_custom` together with the title; from then on `write_derived_thread_title`
    // matches no row for this thread.
    auto update = TRY(connection.prepare_cached("UPDATE workspace_threads SET title = ?, title_is_custom = 1, "
                                                "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ? AND "
                                                "archived_at IS NULL"));
    update.bind(1, title).bind(2, thread_id);
    TRY(update.run());
    return connection.changes() > 0;
}

Result<bool, StorageError> store_thread_settings(Database& database, std::string_view thread_id,
                                                 const std::optional<std::string>& model,
                                                 const std::optional<std::string>& effort,
                                                 std::optional<ThreadPermissionMode> mode)
{
    if (!parse_uuid(thread_id))
        return tl::unexpected(StorageError::validation());
    auto storage = TRY(lock_storage(database));
    return with_transaction(*storage, [&](Connection& connection) -> Result<bool, StorageError> {
        // Model and effort are replaced even by nothing, while a missing mode keeps the stored one
        // through COALESCE. With no model, effort "high" and no mode, the row ends with a NULL
        // model, effort "high" and its old mode. An applied thread may be changed here, unlike
        // with `THREAD_IDLE_CONDITION`.
        auto update = TRY(connection.prepare_cached(
            "UPDATE workspace_threads SET model = ?, effort = ?, permission_mode = COALESCE(?, permission_mode), "
            "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ? AND archived_at IS NULL AND status NOT "
            "IN ('starting', 'running', 'waiting-input', 'archived')"));
        update.bind(1, model).bind(2, effort);
        // Placeholder 3 is bound on both paths, so a cached statement can't bring along the mode
        // of an earlier call.
        if (mode)
            update.bind(3, thread_permission_mode_name(*mode));
        else
            update.bind(3, std::nullopt);
        update.bind(4, thread_id);
        TRY(update.run());
        return connection.changes() > 0;
    });
}

Result<void, StorageError> archive_workspace_thread(Database& database, std::string_view thread_id,
                                                    const std::optional<std::string>& archived_at)
{
    auto storage = TRY(lock_storage(database));
    // Writes `archived_at` and the status together because other statements test one or the other.
    // Archiving a thread again replaces its time, and an unknown id is still a success, since the
    // change count is not reported.
    auto update = TRY(storage->prepare_cached("UPDATE workspace_threads SET archived_at = COALESCE(?, "
                                              "strftime('%Y-%m-%dT%H:%M:%fZ','now')), status = 'archived', "
                                              "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?"));
    update.bind(1, archived_at).bind(2, thread_id);
    return update.run();
}

Result<bool, StorageError> move_thread_to_folder(Database& database, std::string_view thread_id,
                                                 const std::optional<std::string>& folder_id)
{
    auto storage = TRY(lock_storage(database));
    // The folder id is bound three times: as the new value, for the NULL test and for the lookup.
    // NULL passes at the first test and takes the thread out of its folder. A folder that doesn't
    // exist or belongs to another workspace matches no row, so the thread stays where it was and
    // the result is false.
    auto update = TRY(storage->prepare_cached("UPDATE workspace_threads SET folder_id=?, "
                                              "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=? AND "
                                              "archived_at IS NULL AND (? IS NULL OR EXISTS (SELECT 1 FROM "
                                              "workspace_thread_folders f WHERE f.id=? AND "
                                              "f.workspace_id=workspace_threads.workspace_id))"));
    update.bind(1, folder_id).bind(2, thread_id).bind(3, folder_id).bind(4, folder_id);
    TRY(update.run());
    return storage->changes() > 0;
}

Result<void, StorageError> clear_thread_folder(Connection& connection, std::string_view folder_id)
{
    // Covers archived threads as well, which `move_thread_to_folder` would refuse, and leaves the
    // update time as it was.
    auto update = TRY(connection.prepare_cached("UPDATE workspace_threads SET folder_id=NULL WHERE folder_id=?"));
    update.bind(1, folder_id);
    return update.run();
}

Result<void, StorageError> note_thread_event(Connection& connection, std::string_view thread_id,
                                             std::string_view event_id, std::int64_t sequence,
                                             std::string_view occurred_at)
{
    // The event must already be in its table, since its kind and role are looked up there by id;
    // otherwise the activity time stays. COALESCE on the role lets an event without one count as
    // not from the system. MAX keeps the activity time from going back: with activity at 10:05, an
    // event of 10:03 sets `updated_at` to 10:03 but leaves the activity at 10:05. A turn-completed
    // event is not in the list and so doesn't move the thread up in the listings.
    auto update = TRY(connection.prepare_cached(
        "UPDATE workspace_threads SET last_event_sequence = ?, updated_at = ?, last_activity_at = CASE WHEN "
        "EXISTS (SELECT 1 FROM workspace_thread_events WHERE id = ? AND COALESCE(role, '') <> 'system' AND kind "
        "IN ('user-message', 'assistant-message', 'assistant-delta', 'reasoning', 'plan', 'tool-started', "
        "'tool-progress', 'tool-result', 'file-change', 'approval-requested', 'approval-resolved', "
        "'question-requested', 'question-resolved')) THEN MAX(COALESCE(last_activity_at, created_at), ?) ELSE "
        "last_activity_at END WHERE id = ?"));
    update.bind(1, sequence).bind(2, occurred_at).bind(3, event_id).bind(4, occurred_at).bind(5, thread_id);
    return update.run();
}

Result<bool, StorageError> mark_thread_applied(Connection& connection, std::string_view thread_id,
                                               std::string_view applied_at, std::string_view base_commit)
{
    if (!parse_uuid(thread_id) || !valid_base_commit(base_commit))
        return tl::unexpected(StorageError::validation());
    // Since the condition demands an unapplied thread, a second call returns false and keeps the
    // first time and commit until `clear_thread_applied` has run.
    static const std::string sql =
        std::string("UPDATE workspace_threads SET applied_at = ?, base_commit = ?, updated_at = ? WHERE id = ? AND ") +
        THREAD_IDLE_CONDITION;
    // `applied_at` appears twice because it fills placeholder 1 and also the update time at
    // placeholder 3.
    return update_thread_row(connection, sql.c_str(), {applied_at, base_commit, applied_at, thread_id});
}

Result<bool, StorageError> set_thread_base_commit(Connection& connection, std::string_view thread_id,
                                                  std::string_view base_commit)
{
    if (!parse_uuid(thread_id) || !valid_base_commit(base_commit))
        return tl::unexpected(StorageError::validation());
    // The base commit can move while the thread is unapplied; once `mark_thread_applied` has
    // stored one, this statement matches no row until the mark is cleared.
    static const std::string sql = std::string("UPDATE workspace_threads SET base_commit = ?, updated_at = "
                                               "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ? AND ") +
                                   THREAD_IDLE_CONDITION;
    return update_thread_row(connection, sql.c_str(), {base_commit, thread_id});
}

}  // namespace qm
