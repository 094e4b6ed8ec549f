/*
 * Looks up projects in the database and carries out the commands that create, remove, rename and
 * reorder them. The commands check the request first, then change storage, and finish by loading a
 * fresh desktop snapshot once the storage lock is released. Creating a project may run git between
 * two storage checks, and git runs with no storage lock held here. Removing one takes the runtime
 * locks of its workspaces before the storage lock. Storage helpers report StorageError, which the
 * commands convert with map_error before TRY passes it on.
 */
#include "projects/projects.h"

#include "common/command_error.h"
#include "common/folders.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/uuid.h"
#include "git/git.h"
#include "storage/database.h"
#include "storage/runtime_meta.h"
#include "storage/statement_rows.h"
#include "transcript_store/transcript_store.h"
#include "workspaces/workspace_errors.h"
#include "workspaces/workspace_store.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace qm {

namespace {

constexpr std::size_t MAX_PROJECT_NAME = 80;
constexpr std::size_t MAX_REORDERED_IDS = 100;

const std::string PROJECT_BY_ID_SQL = std::string("SELECT ") + PROJECT_COLUMNS + " FROM projects WHERE id = ?";
const std::string PROJECT_BY_PATH_SQL = std::string("SELECT ") + PROJECT_COLUMNS + " FROM projects WHERE path = ?";
// The placeholders follow the column list, and insert_project binds in that same order. When the
// path is already stored, the row keeps its id and created_at and takes the other values from the
// new project.
const std::string INSERT_PROJECT_SQL =
    "INSERT INTO projects (id,path,name,repository_path,default_branch,created_at,kind) VALUES (?,?,?,?,?,?,?) "
    "ON CONFLICT(path) DO UPDATE SET name=excluded.name,repository_path=excluded.repository_path,"
    "default_branch=excluded.default_branch,kind=excluded.kind";

// Runs git and maps an unsuccessful exit to the project failure; a git that
// cannot be run keeps its own error.
Result<void, CommandError> run_project_git(const std::filesystem::path& directory,
                                           const std::vector<std::string>& arguments)
{
    auto [output, succeeded] = TRY(run_git_in_directory(directory, arguments));
    if (!succeeded)
        return unexpected(GIT_PROJECT_OPERATION_FAILED);
    return {};
}

// Finds (or, on request, initialises) the repository of a "git" project and
// makes its first commit when asked; the canonical repository root.
Result<std::filesystem::path, CommandError> prepare_project_repository(const std::filesystem::path& folder,
                                                                       const CreateProjectRequest& request)
{
    // The root can lie above the chosen folder: for /work/repo/app inside a repository at
    // /work/repo, git answers /work/repo. The caller stores both, the folder as path and the root
    // as repository_path.
    std::filesystem::path root;
    if (auto toplevel = git_query_text(folder, {"rev-parse", "--show-toplevel"})) {
        root = *toplevel;
    } else {
        if (!request.initialize_git)
            return unexpected(PROJECT_REQUIRES_GIT);
        TRY(run_project_git(folder, {"init", "-b", "main"}));
        root = folder;
    }
    auto canonical_root = canonical_path(root);
    if (!canonical_root)
        return unexpected(GIT_PROJECT_OPERATION_FAILED);
    // A HEAD that resolves means there is already a commit, so existing history gains nothing even
    // when the flag is set. The identity is passed with -c, which lets the commit work where git
    // has no user configured and leaves the configuration unchanged.
    if (request.create_initial_commit.value_or(false) &&
        !git_query_text(*canonical_root, {"rev-parse", "--verify", "HEAD"})) {
        // With --only and no paths git records an empty tree, whatever is
        // staged or changed, so the user's files are never swept in.
        TRY(run_project_git(*canonical_root, {"-c", std::string("user.name=") + APPLICATION_GIT_NAME, "-c",
                                              std::string("user.email=") + APPLICATION_GIT_EMAIL, "commit",
                                              "--allow-empty", "--only", "-m", "Initial commit"}));
    }
    return *canonical_root;
}

Result<void, StorageError> insert_project(Database& database, const ProjectSummary& project)
{
    auto guard = TRY(lock_storage(database));
    auto statement = TRY(guard->prepare_cached(INSERT_PROJECT_SQL));
    statement.bind(1, project.id)
        .bind(2, project.path)
        .bind(3, project.name)
        .bind(4, project.repository_path)
        .bind(5, project.default_branch)
        .bind(6, project.created_at)
        .bind(7, project.kind);
    return statement.run();
}

// Whether a row exists is all that step() has to tell; no column is read. The storage lock ends
// with the call, so create_project can run git between two of these checks without blocking other
// users of the database.
Result<bool, StorageError> project_path_exists(Database& database, const std::string& path)
{
    auto guard = TRY(lock_storage(database));
    auto statement = TRY(guard->prepare_cached(PROJECT_BY_PATH_SQL));
    statement.bind(1, path);
    return TRY(statement.step());
}

}  // namespace

// A missing row is a successful, empty result; StorageError is kept for a database that could not
// answer.
Result<std::optional<ProjectSummary>, StorageError> load_project(Database& database, std::string_view id)
{
    auto guard = TRY(lock_storage(database));
    auto statement = TRY(guard->prepare_cached(PROJECT_BY_ID_SQL));
    statement.bind(1, id);
    if (!TRY(statement.step()))
        return std::optional<ProjectSummary>();
    return std::optional<ProjectSummary>(TRY(map_project_row(statement)));
}

// The id is parsed before the database is touched, so malformed text costs no storage lock.
// Parsing does not normalise it: the lookup uses the text as it was given.
Result<ProjectSummary, CommandError> require_project(Database& database, std::string_view id)
{
    if (!parse_uuid(id))
        return unexpected(INVALID_DESKTOP_REQUEST);
    auto project = TRY(load_project(database, id).map_error(to_command_error));
    if (!project)
        return unexpected(PROJECT_NOT_FOUND);
    return std::move(*project);
}

// The checks that need no database or git come first, then the path check, then git, then the
// insert. A refusal before the git step therefore leaves both the folder and the database
// unchanged.
Result<DesktopSnapshot, CommandError> create_project(const WorkspaceServices& services,
                                                     const CreateProjectRequest& request, DocumentForm form)
{
    // A request without a kind is a "git" project.
    auto kind = request.kind.value_or("git");
    if (kind != "git" && kind != "folder")
        return unexpected(INVALID_DESKTOP_REQUEST);
    auto name = trim(request.name);
    // The limit counts characters after trimming, not bytes: 80 two-byte letters take 160 bytes
    // and still pass.
    if (name.empty() || utf8_character_count(name) > MAX_PROJECT_NAME)
        return unexpected(INVALID_PROJECT_REQUEST);
    // The stored path is the canonical one because one project per folder is enforced by comparing
    // path text; two spellings of a folder must end up as the same string.
    auto folder = canonical_directory(request.path);
    if (!folder)
        return unexpected(PROJECT_DIRECTORY_MISSING);

    ProjectSummary project;
    project.id = TRY(new_workspace_identifier());
    project.path = path_text(*folder);
    project.name = std::string(name);
    project.kind = kind;
    auto& database = services.database();
    // A refused request leaves the folder as it was: the check comes before
    // git may initialise it, and again before the insert.
    if (TRY(project_path_exists(database, project.path).map_error(to_command_error)))
        return unexpected(PROJECT_ALREADY_EXISTS);
    // A "folder" project runs no git and uses its own path as the repository path.
    if (kind == "folder") {
        project.repository_path = project.path;
    } else {
        auto root = TRY(prepare_project_repository(*folder, request));
        // Git prints an empty line here when HEAD is detached, so an empty answer is treated like
        // a failed query and takes the fallback.
        auto branch = git_query_text(root, {"branch", "--show-current"});
        project.default_branch = branch && !branch->empty() ? *branch : branch_or_main(std::nullopt);
        project.repository_path = path_text(root);
    }
    project.created_at = now_rfc3339();

    // Catches a project stored for this folder while git was running. Without this check the
    // insert would hit its conflict clause and rewrite that project's name instead of refusing.
    if (TRY(project_path_exists(database, project.path).map_error(to_command_error)))
        return unexpected(PROJECT_ALREADY_EXISTS);
    TRY(insert_project(database, project).map_error(to_command_error));
    return load_desktop_snapshot(services, std::nullopt, form);
}

// The order matters: runtime locks, then terminals, then the storage transaction. Terminals are
// closed before the storage lock is taken, so closing them does not hold up the database.
Result<DesktopSnapshot, CommandError> remove_project(const WorkspaceServices& services, const ProjectIdRequest& request,
                                                     DocumentForm form)
{
    auto& database = services.database();
    // Called for its checks alone; the project it returns is not needed.
    TRY(require_project(database, request.project_id));
    auto workspaces = TRY(list_visible_workspaces(database).map_error(to_command_error));
    std::vector<std::string> closing;
    for (const auto& workspace : workspaces)
        if (workspace.project_id == request.project_id)
            closing.push_back(workspace.id);
    // Only the project's own workspaces wait, and they stay locked until the
    // rows are gone, so none of them starts again in between.
    auto runtime = services.workspace_runtime_locks().lock_all(closing);
    for (const auto& workspace_id : closing)
        services.terminals().close_workspace_terminals(workspace_id);

    // Set inside the transaction and read after it, because the lambda can report success or a
    // storage error but not "no such row". A project that vanished after require_project ends here
    // as PROJECT_NOT_FOUND.
    bool deleted = false;
    {
        auto guard = TRY(lock_storage(database).map_error(to_command_error));
        auto removed = with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
            auto remove = TRY(connection.prepare("DELETE FROM projects WHERE id = ?"));
            remove.bind(1, request.project_id);
            TRY(remove.run());
            deleted = connection.changes() > 0;
            if (!deleted)
                return {};
            // The ids are read again inside the transaction rather than taken from `closing`, so
            // the rows hidden are those visible at this moment. Despite its name, the list holds
            // workspaces that are still visible until the loop reaches them.
            auto hidden = TRY(visible_project_workspace_ids(connection, request.project_id));
            for (const auto& id : hidden) {
                TRY(hide_workspace(connection, id));
                TRY(delete_workspace_transcripts(connection, id));
            }
            return {};
        });
        TRY(removed.map_error(to_command_error));
    }
    if (!deleted)
        return unexpected(PROJECT_NOT_FOUND);
    return load_desktop_snapshot(services, std::nullopt, form);
}

Result<DesktopSnapshot, CommandError> rename_project(const WorkspaceServices& services,
                                                     const RenameProjectRequest& request, DocumentForm form)
{
    auto name = trim(request.name);
    if (name.empty() || name.size() > MAX_PROJECT_NAME)
        return unexpected(INVALID_DESKTOP_REQUEST);
    auto& database = services.database();
    TRY(require_project(database, request.project_id));
    {
        auto guard = TRY(lock_storage(database).map_error(to_command_error));
        auto update = TRY(
            guard->prepare_cached("UPDATE projects SET name = ? WHERE id = ?").map_error(to_command_error));
        update.bind(1, name).bind(2, request.project_id);
        TRY(update.run().map_error(to_command_error));
        // The storage lock was free between require_project and this update, so the project may
        // have been removed in the meantime; no changed row means exactly that.
        if (guard->changes() == 0)
            return unexpected(PROJECT_NOT_FOUND);
    }
    return load_desktop_snapshot(services, std::nullopt, form);
}

// The ids are checked for form first, then compared with the stored projects, and the whole order
// is written as one encoded list.
Result<DesktopSnapshot, CommandError> reorder_projects(const WorkspaceServices& services,
                                                       const ReorderProjectsRequest& request, DocumentForm form)
{
    if (request.project_ids.size() > MAX_REORDERED_IDS)
        return unexpected(INVALID_DESKTOP_REQUEST);
    for (const auto& id : request.project_ids)
        if (!parse_uuid(id))
            return unexpected(INVALID_DESKTOP_REQUEST);
    {
        auto guard = TRY(lock_storage(services.database()).map_error(to_command_error));
        // A lambda lets these steps use TRY with StorageError and be converted to CommandError in
        // one place. The comparison and the write share one guard, so the set of projects cannot
        // change between them through this lock.
        auto stored = [&]() -> Result<void, StorageError> {
            std::vector<std::string> ids;
            {
                // The inner block finishes the select statement before the order is written.
                auto select = TRY(guard->prepare_cached("SELECT id FROM projects"));
                ids = TRY(first_column_texts(select));
            }
            std::set<std::string_view> requested(request.project_ids.begin(), request.project_ids.end());
            // Both tests are needed. With A and B stored, a request of A, A has the right size but
            // lacks B, and a request of A, B, C contains both but has the wrong size. An empty
            // request matches when no project is stored.
            bool same = ids.size() == request.project_ids.size() &&
                        std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return requested.contains(id); });
            if (!same)
                return unexpected(StorageError::validation());
            return write_project_order(*guard, encode_id_list(request.project_ids));
        }();
        TRY(stored.map_error(to_command_error));
    }
    return load_desktop_snapshot(services, std::nullopt, form);
}

}  // namespace qm
