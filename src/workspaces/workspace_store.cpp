/*
 * Runs the SQL on the `workspaces` table and maps its rows to StoredWorkspaceRow. Whole-row reads
 * select one shared column list and go through one mapper that reads by position, so the list, the
 * mapper and the upsert's bindings have to change together. Lookups of a whole row by id or path
 * return hidden rows too, while the listings filter on `is_visible`. Tabs and pane layout are
 * stored as JSON text in two columns, and text that does not parse becomes an empty list or no
 * layout instead of an error.
 */
#include "workspaces/workspace_store.h"

#include "common/json/json_text.h"
#include "storage/database.h"
#include "storage/statement_rows.h"
#include "storage/stored_json.h"
#include "workspaces/workspace_tabs.h"

namespace qm {

namespace {

// The column list is a compile-time constant, so it is ready when these strings are built at
// program start, whatever order the sources are initialised in.
const std::string WORKSPACE_BY_ID_SQL = std::string("SELECT ") + WORKSPACE_COLUMNS + " FROM workspaces WHERE id = ?";
const std::string WORKSPACE_BY_PATH_SQL = std::string("SELECT ") + WORKSPACE_COLUMNS +
                                          " FROM workspaces WHERE path = ?";
// An upsert on a known path updates the row in place and keeps its rowid, so a workspace that was
// hidden and opened again returns to its old position.
const std::string VISIBLE_IN_ORDER_SQL = "SELECT id FROM workspaces WHERE is_visible = 1 ORDER BY rowid ASC";
// `id` is missing from the update list on purpose of the path key: saving id "b" for a path
// already held by "a" leaves the row as "a". `is_visible` is set to 1 rather than to the given
// value, so the bound flag counts only when the row is new.
const std::string UPSERT_SQL =
    "INSERT INTO workspaces (id,path,name,branch,dirty_files,head_commit,is_git_repository,repository_path,"
    "project_id,terminal_profiles_json,active_tab_id,pane_layout_json,is_visible,last_opened_at) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(path) DO UPDATE SET name=excluded.name,"
    "branch=excluded.branch,dirty_files=excluded.dirty_files,head_commit=excluded.head_commit,"
    "is_git_repository=excluded.is_git_repository,repository_path=excluded.repository_path,"
    "project_id=excluded.project_id,terminal_profiles_json=excluded.terminal_profiles_json,"
    "active_tab_id=excluded.active_tab_id,pane_layout_json=excluded.pane_layout_json,is_visible=1,"
    "last_opened_at=excluded.last_opened_at";

// Expects a statement with one placeholder that selects WORKSPACE_COLUMNS. No match is a success
// with an empty optional; failures to prepare, step or map are passed on as errors.
Result<std::optional<StoredWorkspaceRow>, StorageError> load_one_row(Connection& connection, const std::string& sql,
                                                                     std::string_view key)
{
    auto statement = TRY(connection.prepare_cached(sql));
    statement.bind(1, key);
    if (!TRY(statement.step()))
        return std::optional<StoredWorkspaceRow>();
    return std::optional<StoredWorkspaceRow>(TRY(map_workspace_row(statement)));
}

}  // namespace

// The indexes follow WORKSPACE_COLUMNS from 0, so a column added in the middle of that list shifts
// each index after it.
Result<StoredWorkspaceRow, StorageError> map_workspace_row(const Statement& row)
{
    StoredWorkspaceRow stored;
    stored.id = TRY(row.text(0));
    stored.path = TRY(row.text(1));
    stored.name = TRY(row.text(2));
    stored.branch = TRY(row.text(3));
    stored.dirty_files = TRY(row.int64(4));
    stored.head_commit = TRY(row.text(5));
    stored.is_git_repository = TRY(row.int64(6)) != 0;
    stored.repository_path = TRY(row.optional_text(7));
    stored.project_id = TRY(row.optional_text(8));
    auto tabs = parse_optional_json(TRY(row.text(9)));
    // An empty list lets the row load and decode as a workspace without tabs.
    stored.tabs = tabs ? std::move(*tabs) : boost::json::value(boost::json::array());
    stored.active_tab_id = TRY(row.optional_text(10));
    stored.pane_layout = parse_optional_json(TRY(row.optional_text(11)));
    stored.is_visible = TRY(row.int64(12)) != 0;
    stored.last_opened_at = TRY(row.text(13));
    return stored;
}

Result<std::optional<StoredWorkspaceRow>, StorageError> load_workspace_row(Database& database, std::string_view id)
{
    // Held until the return, so the row is stepped and mapped under the lock.
    auto guard = TRY(lock_storage(database));
    return load_workspace_row(*guard, id);
}

Result<std::optional<StoredWorkspaceRow>, StorageError> load_workspace_row(Connection& connection, std::string_view id)
{
    return load_one_row(connection, WORKSPACE_BY_ID_SQL, id);
}

Result<std::optional<StoredWorkspaceRow>, StorageError> load_workspace_row_by_path(Database& database,
                                                                                   std::string_view path)
{
    auto guard = TRY(lock_storage(database));
    return load_one_row(*guard, WORKSPACE_BY_PATH_SQL, path);
}

Result<std::optional<std::string>, StorageError> find_visible_workspace_id(Connection& connection,
                                                                           std::string_view workspace_id)
{
    // With the visibility test in the statement, a hidden workspace and an unknown one give the
    // same answer.
    auto statement = TRY(connection.prepare_cached("SELECT id FROM workspaces WHERE id = ? AND is_visible = 1"));
    statement.bind(1, workspace_id);
    if (!TRY(statement.step()))
        return std::nullopt;
    return TRY(statement.text(0));
}

// Works in two passes, first the identifiers in order and then one lookup for each, so that a row
// that does not map can be left out without ending the listing.
Result<std::vector<StoredWorkspaceRow>, StorageError> load_visible_workspace_rows(Connection& connection)
{
    std::vector<std::string> ids;
    {
        // The inner scope finishes this statement before the lookups begin.
        auto statement = TRY(connection.prepare_cached(VISIBLE_IN_ORDER_SQL));
        ids = TRY(first_column_texts(statement));
    }
    std::vector<StoredWorkspaceRow> rows;
    // An upper bound: three identifiers of which one row does not map give two rows.
    rows.reserve(ids.size());
    for (const auto& id : ids) {
        // Declared inside the loop, so each turn's statement is gone before the next turn asks for
        // the same SQL.
        auto statement = TRY(connection.prepare_cached(WORKSPACE_BY_ID_SQL));
        statement.bind(1, id);
        // A failing statement is the store's failure and fails the listing;
        // only a row that cannot be read as a workspace is left out.
        if (!TRY(statement.step()))
            continue;
        if (auto row = map_workspace_row(statement))
            rows.push_back(std::move(*row));
    }
    return rows;
}

Result<std::vector<std::string>, StorageError> visible_workspace_ids(Connection& connection)
{
    auto statement = TRY(connection.prepare_cached("SELECT id FROM workspaces WHERE is_visible = 1"));
    return first_column_texts(statement);
}

Result<std::vector<std::string>, StorageError> visible_project_workspace_ids(Connection& connection,
                                                                             std::string_view project_id)
{
    // A workspace without a project has NULL here, which `=` never matches, so it is not listed
    // for any project.
    auto statement = TRY(connection.prepare("SELECT id FROM workspaces WHERE project_id = ? AND is_visible = 1"));
    statement.bind(1, project_id);
    return first_column_texts(statement);
}

Result<void, StorageError> upsert_workspace_row(Database& database, const StoredWorkspaceRow& row)
{
    auto guard = TRY(lock_storage(database));
    return upsert_workspace_row(*guard, row);
}

Result<void, StorageError> upsert_workspace_row(Connection& connection, const StoredWorkspaceRow& row)
{
    // Both texts stay in locals until the statement has run, so they outlive the bindings whether
    // or not `bind` copies them.
    auto tabs_text = to_stored_json_text(row.tabs);
    std::optional<std::string> layout_text;
    if (row.pane_layout)
        layout_text = to_stored_json_text(*row.pane_layout);

    auto statement = TRY(connection.prepare_cached(UPSERT_SQL));
    // Placeholders count from 1 in the order of the INSERT columns, one above the mapper's index:
    // the tabs are bound at 10 and read at 9.
    statement.bind(1, row.id)
        .bind(2, row.path)
        .bind(3, row.name)
        .bind(4, row.branch)
        .bind(5, row.dirty_files)
        .bind(6, row.head_commit)
        .bind(7, row.is_git_repository ? 1 : 0)
        .bind(8, row.repository_path)
        .bind(9, row.project_id)
        .bind(10, tabs_text)
        .bind(11, row.active_tab_id)
        .bind(12, layout_text)
        .bind(13, row.is_visible ? 1 : 0)
        .bind(14, row.last_opened_at);
    return statement.run();
}

Result<bool, StorageError> mark_workspace_opened(Database& database, std::string_view id, std::string_view opened_at)
{
    auto guard = TRY(lock_storage(database));
    auto update = TRY(
        guard->prepare_cached("UPDATE workspaces SET last_opened_at = ? WHERE id = ? AND is_visible = 1"));
    update.bind(1, opened_at).bind(2, id);
    TRY(update.run());
    // Read under the same lock straight after the update, since another write on this connection
    // would replace the count. SQLite counts the rows matched by the WHERE clause, so storing the
    // same time again still gives true.
    return guard->changes() > 0;
}

Result<bool, StorageError> rename_visible_workspace(Database& database, std::string_view id, std::string_view name)
{
    auto guard = TRY(lock_storage(database));
    auto update = TRY(guard->prepare_cached("UPDATE workspaces SET name = ? WHERE id = ? AND is_visible = 1"));
    update.bind(1, name).bind(2, id);
    TRY(update.run());
    return guard->changes() > 0;
}

Result<bool, StorageError> hide_visible_workspace(Connection& connection, std::string_view id)
{
    // A second call gives false, because the row is already hidden and no longer matches.
    auto hide = TRY(connection.prepare_cached("UPDATE workspaces SET is_visible = 0 WHERE id = ? AND is_visible = 1"));
    hide.bind(1, id);
    TRY(hide.run());
    return connection.changes() > 0;
}

// An update that matches no row is not an error, so an unknown id succeeds as well.
Result<void, StorageError> hide_workspace(Connection& connection, std::string_view id)
{
    auto hide = TRY(connection.prepare_cached("UPDATE workspaces SET is_visible = 0 WHERE id = ?"));
    hide.bind(1, id);
    return hide.run();
}

// Reads the whole tab list, renames in memory and writes the whole list back. The caller's hold
// must cover both statements, or a write to the tabs in between would be lost. There is no
// visibility test, so hidden workspaces are renamed too.
Result<bool, StorageError> rename_thread_tabs(Connection& connection, std::string_view workspace_id,
                                              std::string_view thread_id, std::string_view name)
{
    auto select = TRY(connection.prepare_cached("SELECT terminal_profiles_json FROM workspaces WHERE id = ?"));
    select.bind(1, workspace_id);
    if (!TRY(select.step()))
        return false;
    auto stored = parse_optional_json(TRY(select.optional_text(0)));
    if (!stored)
        return false;
    // One tab that does not read fails the list, so no tab is renamed in that case.
    auto tabs = read_workspace_tabs(*stored);
    if (!tabs)
        return false;
    bool renamed = false;
    for (auto& tab : *tabs) {
        auto* result = std::get_if<ResultTab>(&tab);
        if (!result)
            continue;
        const auto* shown = std::get_if<ThreadReference>(&result->reference);
        // A tab that already has the name does not count: if all tabs of the thread have it, the
        // function returns false and writes nothing.
        if (!shown || shown->thread_id != thread_id || result->name == name)
            continue;
        result->name = std::string(name);
        renamed = true;
    }
    if (!renamed)
        return false;
    auto update = TRY(connection.prepare_cached("UPDATE workspaces SET terminal_profiles_json = ? WHERE id = ?"));
    // Tabs of the other kinds are written back along with the renamed ones.
    update.bind(1, to_stored_json_text(workspace_tabs_to_json(*tabs))).bind(2, workspace_id);
    TRY(update.run());
    return true;
}

}  // namespace qm
