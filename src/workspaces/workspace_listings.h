#pragma once
// The stored rows of workspaces and projects, and the two listings that put
// them into the user's order (`workspace_order`, `project_order`).

#include "common/json/json_text.h"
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

// One project, as stored and as listed in the snapshot.
struct ProjectSummary {
    std::string id;
    std::string path;
    std::string name;
    std::string repository_path;
    std::string default_branch;
    std::string created_at;
    std::string kind;

    friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

// The columns every workspace query selects, in the order the row mapper reads.
inline constexpr const char* WORKSPACE_COLUMNS =
    "id,path,name,branch,dirty_files,head_commit,is_git_repository,repository_path,project_id,"
    "terminal_profiles_json,active_tab_id,pane_layout_json,is_visible,last_opened_at";
inline constexpr const char* PROJECT_COLUMNS = "id,path,name,repository_path,default_branch,created_at,kind";

inline constexpr std::size_t MAX_LISTED_WORKSPACES = 100;

// Fails only on a column that cannot be read as its type; JSON texts never fail.
Result<StoredWorkspaceRow, StorageError> map_workspace_row(const Statement& row);
Result<ProjectSummary, StorageError> map_project_row(const Statement& row);

// The user's first 100 visible workspaces, in order. The store lock is held
// throughout. A failing statement fails the listing; a row that cannot be
// mapped is left out.
Result<std::vector<StoredWorkspaceRow>, StorageError> list_visible_workspaces(Database& database);

// Every project in the user's order; the caller holds the store lock.
Result<std::vector<ProjectSummary>, StorageError> list_projects_in_order(Connection& connection);

// The identifiers stored under an order key; absent or anything but a JSON
// array of strings gives an empty list.
Result<std::vector<std::string>, StorageError> read_order_list(Connection& connection, std::string_view key);

// The compact JSON array text stored under `project_order` and
// `workspace_order`: the ids in order, no spaces.
std::string encode_id_list(const std::vector<std::string>& ids);

// The indices of `ids` sorted stably by each id's position in `order` (its
// first occurrence, compared byte for byte); unlisted ids go last and keep
// their relative order.
std::vector<std::size_t> order_by_list(const std::vector<std::string_view>& ids, const std::vector<std::string>& order);

}  // namespace qm
