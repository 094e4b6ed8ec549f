/*
 * Decides whether a worktree folder on disk still has an owner in the store, and clears away what
 * has none. The question is asked of the workspace rows first, then of agent runs, team runs and
 * threads, once for the path as given and once for its canonical form. Both clean-ups rest on that
 * answer: settling the marks of interrupted creations hands it on as a callback, and the sweep of
 * empty folders asks it before each removal.
 */
#include "projects/pending_worktrees.h"

#include "run_records/agent_run_store.h"
#include "storage/database.h"
#include "team_run_store/team_run_store.h"
#include "thread_store/thread_store.h"
#include "workspaces/workspace_storage.h"

#include <unistd.h>

#include <system_error>

namespace qm {

namespace {

// Whether an agent run, a team run or a thread works in the folder.
Result<bool, StorageError> held_by_run_or_thread(Connection& connection, const std::string& folder)
{
    if (TRY(agent_run_holds_worktree(connection, folder)) || TRY(team_run_holds_worktree(connection, folder)))
        return true;
    return thread_holds_worktree(connection, folder);
}

// The first holder found ends the search, so the storage lock is taken only when no workspace row
// has the path. Errors become text here, the form in which both clean-ups receive them.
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
    return held_by_run_or_thread(**storage, folder).map_error([](const StorageError& error) {
        return error.debug_string();
    });
}

}  // namespace

Result<bool, std::string> store_holds_worktree(Database& database, const std::string& folder)
{
    if (TRY(held_as_given(database, folder)))
        return true;
    // Threads keep the canonical form of their folder.
    std::error_code error;
    // A folder that no longer resolves keeps the answer for its given spelling, and an unchanged
    // path is not looked up twice.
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

namespace {

// <workspace>/<task or thread>/<worktree>, and team-worktrees/<workspace>/<run>.
constexpr int WORKTREE_DEPTH = 3;

// Works from the bottom up: children go first, so a parent they leave empty can go in the same
// pass. Entries of the root have depth 1 and worktrees depth 3, where the descent stops. An
// unreadable folder yields no entries.
std::size_t remove_empty_folders_below(const std::filesystem::path& folder, int depth, Database& database)
{
    std::size_t removed = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code unreadable;
        if (entry.symlink_status(unreadable).type() != std::filesystem::file_type::directory)
            continue;
        if (depth < WORKTREE_DEPTH)
            removed += remove_empty_folders_below(entry.path(), depth + 1, database);
        if (!std::filesystem::is_empty(entry.path(), unreadable) || unreadable)
            continue;
        // A failed lookup counts as held: the folder stays.
        auto held = store_holds_worktree(database, entry.path().string());
        // rmdir takes only an empty folder, whatever came meanwhile.
        if (held && !*held && ::rmdir(entry.path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

}  // namespace

std::size_t remove_unowned_empty_worktree_folders(const std::filesystem::path& data_directory, Database& database)
{
    auto root = data_directory / "worktrees";
    std::error_code error;
    if (std::filesystem::symlink_status(root, error).type() != std::filesystem::file_type::directory)
        return 0;
    return remove_empty_folders_below(root, 1, database);
}

}  // namespace qm
