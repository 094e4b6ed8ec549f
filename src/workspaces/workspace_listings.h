#pragma once
// Projects as stored, and the listings of workspaces and projects in the
// user's order (`workspace_order`, `project_order`).

#include "common/json/json_text.h"
#include "common/result.h"
#include "storage/storage_error.h"
#include "workspaces/workspace_store.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;
class Statement;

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
BOOST_DESCRIBE_STRUCT(ProjectSummary, (), (id, path, name, repository_path, default_branch, created_at, kind))

inline constexpr const char* PROJECT_COLUMNS = "id,path,name,repository_path,default_branch,created_at,kind";

inline constexpr std::size_t MAX_LISTED_WORKSPACES = 100;

Result<ProjectSummary, StorageError> map_project_row(const Statement& row);

// The user's first 100 visible workspaces, in order. The store lock is held
// throughout. A failing statement fails the listing; a row that cannot be
// mapped is left out.
Result<std::vector<StoredWorkspaceRow>, StorageError> list_visible_workspaces(Database& database);
// The same on a connection whose lock the caller holds, in one read
// transaction: the caller's when one is open.
Result<std::vector<StoredWorkspaceRow>, StorageError> list_visible_workspaces(Connection& connection);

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
