/*
 * Gives each workspace row without a project a link to one, and answers two look-ups on the same
 * table. The migration first reads the unlinked rows into memory, then for each row finds or
 * creates the project for its path and stores the link. An error in any step returns at once, so
 * undoing a half-done run rests on the caller's transaction.
 */
#include "storage/migrations/projects_migration.h"

#include "storage/database.h"
#include "storage/identifiers.h"

#include <vector>

namespace qm {

namespace {

struct UnlinkedWorkspace {
    std::string id;
    std::string path;
    std::string name;
    std::string repository_path;
    std::string branch;
    std::string last_opened_at;
};

// A workspace without a repository path reports its own path instead, since the project row is
// filled from that column.
Result<std::vector<UnlinkedWorkspace>, StorageError> load_unlinked_workspaces(Connection& connection)
{
    auto statement = TRY(connection.prepare("SELECT id, path, name, COALESCE(repository_path, path), branch, "
                                            "last_opened_at FROM workspaces WHERE project_id IS NULL"));
    std::vector<UnlinkedWorkspace> rows;
    while (TRY(statement.step())) {
        rows.push_back(UnlinkedWorkspace{TRY(statement.text(0)), TRY(statement.text(1)), TRY(statement.text(2)),
                                         TRY(statement.text(3)), TRY(statement.text(4)), TRY(statement.text(5))});
    }
    return rows;
}

}  // namespace

Result<void, StorageError> migrate_workspaces_to_projects(Connection& connection)
{
    auto workspaces = TRY(load_unlinked_workspaces(connection));
    if (workspaces.empty())
        return {};
    auto find_project = TRY(connection.prepare("SELECT id FROM projects WHERE path = ?"));
    auto insert_project = TRY(connection.prepare(
        "INSERT OR IGNORE INTO projects (id, path, name, repository_path, default_branch, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)"));
    auto link_workspace = TRY(
        connection.prepare("UPDATE workspaces SET project_id = ? WHERE id = ? AND project_id IS NULL"));
    for (const auto& workspace : workspaces) {
        find_project.reset();
        find_project.bind(1, workspace.path);
        // Looked up afresh for each row, so two workspaces on one path share the project that the
        // first of them created.
        std::string project_id = TRY(find_project.step()) ? TRY(find_project.text(0)) : TRY(new_row_identifier());
        find_project.reset();

        insert_project.reset();
        insert_project.bind(1, project_id)
            .bind(2, workspace.path)
            .bind(3, "Imported " + workspace.name)
            .bind(4, workspace.repository_path)
            .bind(5, workspace.branch)
            .bind(6, workspace.last_opened_at);
        // For a project that was found, the row repeats its stored id and path, and OR IGNORE
        // turns a uniqueness conflict into no change instead of an error.
        TRY(insert_project.run());

        link_workspace.reset();
        link_workspace.bind(1, project_id).bind(2, workspace.id);
        TRY(link_workspace.run());
    }
    return {};
}

Result<bool, StorageError> any_workspace_exists(Connection& connection)
{
    auto statement = TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM workspaces LIMIT 1)"));
    // EXISTS yields one row holding 0 or 1 even for an empty table, so no row at all is an error.
    if (!TRY(statement.step()))
        return unexpected(storage_access_error("query returned no rows"));
    return TRY(statement.int64(0)) != 0;
}

Result<std::optional<std::string>, StorageError> latest_workspace_id(Connection& connection)
{
    auto statement = TRY(connection.prepare("SELECT id FROM workspaces ORDER BY rowid DESC LIMIT 1"));
    if (!TRY(statement.step()))
        return std::optional<std::string>();
    return TRY(statement.text(0));
}

}  // namespace qm
