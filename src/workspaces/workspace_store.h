#pragma once
// The `workspaces` table: its one column list, the row as read, and every
// statement on it. Workspaces are never deleted, only hidden; the upsert,
// keyed on the folder path, makes a hidden row visible again.
//
// Functions that take a Database take the store lock for one statement;
// those that take a Connection expect the caller to hold it (and join the
// caller's transaction when one is open).

#include "common/result.h"
#include "storage/storage_error.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;
class Statement;

// One `workspaces` row as read, before it is decoded.
struct StoredWorkspaceRow {
    std::string id;
    std::string path;
    std::string name;
    std::string branch;
    std::int64_t dirty_files = 0;
    std::string head_commit;
    bool is_git_repository = false;
    std::optional<std::string> repository_path;
    std::optional<std::string> project_id;
    // The column's text as JSON; text that is not JSON reads as [].
    boost::json::value tabs;
    std::optional<std::string> active_tab_id;
    // None for NULL and for text that is not JSON.
    std::optional<boost::json::value> pane_layout;
    bool is_visible = true;
    std::string last_opened_at;
};

// The columns every workspace query selects, in the order the row mapper reads.
inline constexpr const char* WORKSPACE_COLUMNS =
    "id,path,name,branch,dirty_files,head_commit,is_git_repository,repository_path,project_id,"
    "terminal_profiles_json,active_tab_id,pane_layout_json,is_visible,last_opened_at";

// Fails only on a column that cannot be read as its type; JSON texts never fail.
Result<StoredWorkspaceRow, StorageError> map_workspace_row(const Statement& row);

// ---- reading ----
// The row of `id` whatever its visibility; none when there is no row.
Result<std::optional<StoredWorkspaceRow>, StorageError> load_workspace_row(Database& database, std::string_view id);
Result<std::optional<StoredWorkspaceRow>, StorageError> load_workspace_row(Connection& connection, std::string_view id);
// The row whose folder is `path` (compared as stored), whatever its
// visibility; none when there is no row.
Result<std::optional<StoredWorkspaceRow>, StorageError> load_workspace_row_by_path(Database& database,
                                                                                   std::string_view path);
// The id of the visible workspace `workspace_id`, or none.
Result<std::optional<std::string>, StorageError> find_visible_workspace_id(Connection& connection,
                                                                           std::string_view workspace_id);
// Every visible row in the order the rows were made. A failing statement
// fails the call; a row that cannot be mapped is left out.
Result<std::vector<StoredWorkspaceRow>, StorageError> load_visible_workspace_rows(Connection& connection);
// The ids of the visible workspaces, in no particular order.
Result<std::vector<std::string>, StorageError> visible_workspace_ids(Connection& connection);
// The ids of the project's visible workspaces.
Result<std::vector<std::string>, StorageError> visible_project_workspace_ids(Connection& connection,
                                                                             std::string_view project_id);

// ---- writing ----
// The one upsert statement, keyed on the folder path: an existing row keeps
// its identifier and takes every other value.
Result<void, StorageError> upsert_workspace_row(Database& database, const StoredWorkspaceRow& row);
Result<void, StorageError> upsert_workspace_row(Connection& connection, const StoredWorkspaceRow& row);
// Sets the opening time of a visible workspace; whether a row changed.
Result<bool, StorageError> mark_workspace_opened(Database& database, std::string_view id, std::string_view opened_at);
// Names a visible workspace in one statement, so that a write to its other
// columns meanwhile is kept; whether a row changed.
Result<bool, StorageError> rename_visible_workspace(Database& database, std::string_view id, std::string_view name);
// Hides a visible workspace; whether a row changed.
Result<bool, StorageError> hide_visible_workspace(Connection& connection, std::string_view id);
// Hides the workspace whatever its visibility.
Result<void, StorageError> hide_workspace(Connection& connection, std::string_view id);
// Gives every result tab of the workspace that shows the thread the name
// `name`; whether the stored tabs changed. Tabs that do not read are left
// as they are (the snapshot reports them).
Result<bool, StorageError> rename_thread_tabs(Connection& connection, std::string_view workspace_id,
                                              std::string_view thread_id, std::string_view name);

}  // namespace qm
