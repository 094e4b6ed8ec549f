/*
 * Lists workspaces and projects in the order the user gave them. Rows come from the database in
 * their stored order, the wanted order is a JSON list of ids in runtime_meta, and order_by_list
 * turns the two into indices by which the rows are moved into a new vector. The stored order is
 * only a preference: ids without a row are ignored and an unreadable list counts as none. A
 * failing statement, in contrast, ends the listing with its error.
 */
#include "workspaces/workspace_listings.h"

#include "storage/database.h"
#include "storage/runtime_meta.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace qm {

namespace {

// The rowid settles ties between equal creation times, so projects without a user order are listed
// the same way each time.
const std::string PROJECTS_SQL = std::string("SELECT ") + PROJECT_COLUMNS +
                                 " FROM projects ORDER BY created_at ASC, rowid ASC";
const std::string ORDER_SQL = "SELECT value FROM runtime_meta WHERE key = ?";

std::vector<std::string> parse_order_list(const std::string& text)
{
    boost::system::error_code error;
    auto value = boost::json::parse(text, error);
    if (error || !value.is_array())
        return {};
    std::vector<std::string> order;
    order.reserve(value.get_array().size());
    for (const auto& element : value.get_array()) {
        // One element of another type discards the whole list: ["a",1] gives no order at all, not
        // an order of just "a".
        if (!element.is_string())
            return {};
        order.emplace_back(element.get_string());
    }
    return order;
}

}  // namespace

Result<ProjectSummary, StorageError> map_project_row(const Statement& row)
{
    // The column numbers follow PROJECT_COLUMNS, so the two must change together. The first column
    // that cannot be read as text ends the mapping with its error.
    ProjectSummary project;
    project.id = TRY(row.text(0));
    project.path = TRY(row.text(1));
    project.name = TRY(row.text(2));
    project.repository_path = TRY(row.text(3));
    project.default_branch = TRY(row.text(4));
    project.created_at = TRY(row.text(5));
    project.kind = TRY(row.text(6));
    return project;
}

Result<std::vector<std::string>, StorageError> read_order_list(Connection& connection, std::string_view key)
{
    auto statement = TRY(connection.prepare_cached(ORDER_SQL));
    statement.bind(1, key);
    if (!TRY(statement.step()))
        return std::vector<std::string>();
    // A value that is not readable text counts as no order, unlike a failing step above, which is
    // returned as an error.
    auto text = statement.text(0);
    if (!text)
        return std::vector<std::string>();
    return parse_order_list(*text);
}

// The counterpart of parse_order_list; an empty list becomes [], which reads back as no order.
std::string encode_id_list(const std::vector<std::string>& ids)
{
    boost::json::array array;
    array.reserve(ids.size());
    for (const auto& id : ids)
        array.emplace_back(id);
    return boost::json::serialize(array);
}

std::vector<std::size_t> order_by_list(const std::vector<std::string_view>& ids, const std::vector<std::string>& order)
{
    std::vector<std::size_t> indices(ids.size());
    std::iota(indices.begin(), indices.end(), 0);
    if (order.empty())
        return indices;
    // The keys are views into the strings of order, which outlives this map.
    std::unordered_map<std::string_view, std::size_t> positions;
    // try_emplace leaves an existing entry alone, so a repeated id keeps its first position.
    for (std::size_t position = 0; position < order.size(); ++position)
        positions.try_emplace(order[position], position);
    // Unlisted ids start with a rank one past the last position. With ids a, b, c and order c, x,
    // a the ranks are 2, 3, 0, which gives the indices 2, 0, 1.
    std::vector<std::size_t> rank(ids.size(), order.size());
    for (std::size_t index = 0; index < ids.size(); ++index)
        if (auto found = positions.find(ids[index]); found != positions.end())
            rank[index] = found->second;
    // Unlisted ids all share one rank, so only a stable sort keeps them in their incoming order.
    std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
    return indices;
}

namespace {

Result<std::vector<StoredWorkspaceRow>, StorageError> read_visible_workspaces(Connection& connection)
{
    auto rows = TRY(load_visible_workspace_rows(connection));
    auto order = TRY(read_order_list(connection, runtime_meta_keys::WORKSPACE_ORDER));

    std::vector<std::string_view> row_ids;
    row_ids.reserve(rows.size());
    for (const auto& row : rows)
        row_ids.push_back(row.id);
    // Must come before the moves below, since row_ids points into the rows' own strings.
    auto indices = order_by_list(row_ids, order);
    std::vector<StoredWorkspaceRow> ordered;
    ordered.reserve(std::min(indices.size(), MAX_LISTED_WORKSPACES));
    // The limit applies after ordering, so it keeps the user's first rows and not the first ones
    // stored. Each index occurs once, so no row is moved from twice.
    for (std::size_t i = 0; i < indices.size() && ordered.size() < MAX_LISTED_WORKSPACES; ++i)
        ordered.push_back(std::move(rows[indices[i]]));
    return ordered;
}

}  // namespace

Result<std::vector<StoredWorkspaceRow>, StorageError> list_visible_workspaces(Database& database)
{
    // On a reader: it sees every commit made before.
    auto guard = TRY(read_storage(database));
    return list_visible_workspaces(*guard);
}

// SQLite refuses BEGIN inside an open transaction, and a caller's transaction is not ended here.
Result<std::vector<StoredWorkspaceRow>, StorageError> list_visible_workspaces(Connection& connection)
{
    // Within the caller's transaction the statements already see one state.
    if (connection.in_transaction())
        return read_visible_workspaces(connection);
    // One read transaction for the 2 + n statements: one consistent state of
    // the file, and the file locks taken once instead of once per statement.
    TRY(connection.execute("BEGIN"));
    auto rows = read_visible_workspaces(connection);
    // Checked by hand because TRY would return with the transaction still open.
    if (!rows) {
        connection.rollback_if_open();
        return rows;
    }
    TRY(connection.finish_transaction());
    return rows;
}

Result<std::vector<ProjectSummary>, StorageError> list_projects_in_order(Connection& connection)
{
    std::vector<ProjectSummary> projects;
    {
        // The inner block lets go of this statement before the order is read.
        auto statement = TRY(connection.prepare_cached(PROJECTS_SQL));
        while (TRY(statement.step()))
            projects.push_back(TRY(map_project_row(statement)));
    }
    auto order = TRY(read_order_list(connection, runtime_meta_keys::PROJECT_ORDER));
    std::vector<std::string_view> ids;
    ids.reserve(projects.size());
    for (const auto& project : projects)
        ids.push_back(project.id);
    std::vector<ProjectSummary> ordered;
    ordered.reserve(projects.size());
    // Unlike workspaces, projects are listed without a limit.
    for (auto index : order_by_list(ids, order))
        ordered.push_back(std::move(projects[index]));
    return ordered;
}

}  // namespace qm
