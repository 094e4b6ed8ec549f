#include "projects/pending_worktrees.h"

#include "storage/database.h"
#include "workspaces/workspace_storage.h"

#include <system_error>

namespace qm {

namespace {

constexpr const char* HELD_BY_RUN_OR_THREAD_SQL =
    "SELECT EXISTS (SELECT 1 FROM agent_runs WHERE worktree_path = ?1) "
    "OR EXISTS (SELECT 1 FROM team_runs WHERE integration_worktree_path = ?1) "
    "OR EXISTS (SELECT 1 FROM workspace_threads WHERE worktree_path = ?1)";

Result<bool, std::string> held_as_given(Database& database, const std::string& folder)
{
    auto row = load_workspace_row_by_path(database, folder);
    if (!row)
        return tl::unexpected(row.error().debug_string());
    if (*row)
        return true;
    auto storage = lock_storage(database);
    if (!storage)
        return tl::unexpected(storage.error().debug_string());
    auto statement = (*storage)->prepare(HELD_BY_RUN_OR_THREAD_SQL);
    if (!statement)
        return tl::unexpected(statement.error().debug_string());
    statement->bind(1, folder);
    auto stepped = statement->step();
    if (!stepped)
        return tl::unexpected(stepped.error().debug_string());
    auto held = statement->int64(0);
    if (!held)
        return tl::unexpected(held.error().debug_string());
    return *held != 0;
}

}  // namespace

Result<bool, std::string> store_holds_worktree(Database& database, const std::string& folder)
{
    if (TRY(held_as_given(database, folder)))
        return true;
    // Threads keep the canonical form of their folder.
    std::error_code error;
    auto canonical = std::filesystem::canonical(folder, error);
    if (error || canonical.string() == folder)
        return false;
    return held_as_given(database, canonical.string());
}

std::size_t settle_pending_worktrees(const std::filesystem::path& data_directory, Database& database)
{
    return qm::settle_pending_worktrees(data_directory, [&database](const std::string& folder) {
        return store_holds_worktree(database, folder);
    });
}

}  // namespace qm
