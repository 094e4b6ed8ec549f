/*
 * Creates or reopens the workspaces of a project, either as git worktrees on a branch of their own
 * or as plain folders inside the project folder. A request is resolved against the stored project
 * and any hidden workspace at the same path, then goes down one of three ways: a new worktree, a
 * known worktree or a shared folder. Each way yields a summary, which is saved before the reply is
 * built. A new worktree is also marked as pending on disk until that save, so that an interrupted
 * creation can be settled later.
 */
#include "projects/project_workspaces.h"

#include "common/ascii.h"
#include "common/command_error.h"
#include "common/folders.h"
#include "common/log.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "git/git.h"
#include "git/git_errors.h"
#include "projects/pending_worktrees.h"
#include "projects/projects.h"
#include "workspace_commands/workspace_creation.h"
#include "workspaces/workspace_errors.h"
#include "workspaces/workspace_storage.h"

#include <sys/stat.h>

#include <cerrno>

namespace qm {

namespace {

// Characters, not bytes: 80 three-byte characters, 240 bytes in all, still pass.
constexpr std::size_t MAX_NAME_CHARACTERS = 80;
constexpr std::size_t MAX_NEW_TERMINALS = 9;

// What the three ways of making a project workspace share.
struct ProjectWorkspaceInput {
    // The project, the selections and the resolved profiles are borrowed from
    // create_project_workspace, so this input must not outlive that call.
    const ProjectSummary& project;
    std::string name;
    std::string branch;
    const std::vector<TerminalSelection>& selections;
    const std::vector<ResolvedTerminalProfile>& resolved;
    PermissionMode mode = PermissionMode::standard;
};

// The name becomes exactly one path component below the project folder. Barring separators keeps
// it from reaching another folder, and barring a dot at either end rules out "." and "..": "v1.2"
// passes, ".v1" and "v1." do not.
bool valid_workspace_name(std::string_view name)
{
    if (name.empty() || utf8_character_count(name) > MAX_NAME_CHARACTERS)
        return false;
    if (name.front() == '.' || name.back() == '.')
        return false;
    if (name.find_first_of("<>:\"/\\|?*") != std::string_view::npos)
        return false;
    return has_no_control_characters(name);
}

// The checks every kind makes first: the folder name, the number of
// terminals and the permission mode.
Result<PermissionMode, CommandError> check_request(std::string_view name, std::size_t terminals,
                                                   const std::optional<std::string>& permission_mode)
{
    if (!valid_workspace_name(name) || terminals == 0 || terminals > MAX_NEW_TERMINALS)
        return unexpected(INVALID_PROJECT_REQUEST);
    // An absent mode means standard, but a text that names no mode is refused instead of falling
    // back to it.
    if (!permission_mode)
        return PermissionMode::standard;
    auto mode = permission_mode_from_text(*permission_mode);
    if (!mode)
        return unexpected(INVALID_PROJECT_REQUEST);
    return *mode;
}

Result<std::filesystem::path, CommandError> canonical_repository(const ProjectSummary& project)
{
    auto repository = canonical_path(project.repository_path);
    if (!repository)
        return unexpected(GIT_PROJECT_OPERATION_FAILED);
    return *repository;
}

// Asks whether the name resolves to a commit, so a tag of that name counts as taken too. A query
// that yields nothing reads as free.
bool branch_exists(const std::filesystem::path& repository, const std::string& branch)
{
    return git_query_text(repository, {"rev-parse", "--verify", branch + "^{commit}"}).has_value();
}

Result<std::string, CommandError> choose_branch(const std::filesystem::path& repository,
                                                const ProjectWorkspaceInput& input)
{
    if (input.branch.empty()) {
        // Project "My App" and workspace "Fix login" give "my-app/fix-login". If that is taken,
        // "my-app/fix-login-2" is tried, then "-3", until a name is free. A branch the user typed
        // is never altered this way: it is refused when it exists.
        auto base = branch_slug(input.project.name) + "/" + branch_slug(input.name);
        auto candidate = base;
        for (int counter = 2; branch_exists(repository, candidate); ++counter)
            candidate = base + "-" + std::to_string(counter);
        return candidate;
    }
    // Must come before the git call below, which receives the text as an argument.
    if (reads_as_option(input.branch))
        return unexpected(INVALID_BRANCH_NAME);
    auto [output, valid] = TRY(run_git_in_directory(repository, {"check-ref-format", "--branch", input.branch}));
    if (!valid)
        return unexpected(INVALID_BRANCH_NAME);
    if (branch_exists(repository, input.branch))
        return unexpected(BRANCH_ALREADY_EXISTS);
    return input.branch;
}

// The worktree's HEAD and changed-file count, as a new workspace shows them.
void probe_worktree(const std::filesystem::path& folder, WorkspaceSummary& summary)
{
    // A repository without a commit has no HEAD to resolve and shows "No commits" instead.
    auto head = git_query_text(folder, {"rev-parse", "--verify", "--short=12", "HEAD"});
    summary.head_commit = head && !head->empty() ? *head : std::string("No commits");
    summary.dirty_files = count_output_lines(git_query_text(folder, {"status", "--porcelain=v1"}));
}

// Expects the canonical folder: the id is derived from it, so another spelling of the same folder
// could give another id. The repository and branch fields are left to the callers.
Result<WorkspaceSummary, CommandError> assemble(const ProjectWorkspaceInput& input, const std::filesystem::path& folder,
                                                std::vector<TerminalProfile> terminals)
{
    auto summary = TRY(new_workspace_summary(std::move(terminals)));
    summary.id = workspace_id_for_path(folder);
    summary.name = input.name;
    summary.path = path_text(folder);
    summary.project_id = input.project.id;
    return summary;
}

// `mark` records the creation from before git makes the worktree; the caller
// keeps it until the workspace is stored.
Result<WorkspaceSummary, CommandError> create_project_worktree(const ProjectWorkspaceInput& input,
                                                               const std::filesystem::path& data_directory,
                                                               std::optional<PendingWorktreeMark>& mark)
{
    auto repository = TRY(canonical_repository(input.project));
    // The new branch has to start from a commit, so a repository without one is refused before
    // anything is made.
    if (!git_query_text(repository, {"rev-parse", "--verify", "HEAD"}))
        return unexpected(PROJECT_REQUIRES_COMMIT);
    auto branch = TRY(choose_branch(repository, input));
    auto folder = TRY(canonical_project_folder(input.project.path)) / input.name;
    std::error_code error;
    // The link itself is examined, not its target, so a dangling link also counts as an occupied
    // name.
    if (std::filesystem::exists(std::filesystem::symlink_status(folder, error)))
        return unexpected(WORKSPACE_PATH_EXISTS);
    // Comes after the checks: the folder is known to be absent, so a mark left by a crash names a
    // worktree this call was making and not a folder that was there before.
    auto marked = mark_pending_worktree(data_directory, {path_text(repository), path_text(folder), branch});
    // The record goes into the data folder and the worktree beside the
    // project: a full disk under either is named.
    if (!marked) {
        qm::log::errorf("a worktree creation could not be recorded: {}", marked.error());
        return unexpected(failed_for_want_of_space(marked.error(), data_directory) ? GIT_OPERATION_DISK_FULL
                                                                                   : GIT_PROJECT_OPERATION_FAILED);
    }
    // Moved into the caller's variable, because a local mark would end with this function, before
    // the workspace is saved.
    mark.emplace(std::move(*marked));
    // With -b git creates the branch and fails if it exists, which also covers a branch made since
    // choose_branch looked.
    auto [output, added] = TRY(run_git_in_directory(repository, {"worktree", "add", "-b", branch, path_text(folder)}));
    // The parent folder is asked about free space, since the worktree's own folder may not exist
    // after a failure.
    if (!added)
        return unexpected(failed_for_want_of_space({}, folder.parent_path()) ? GIT_OPERATION_DISK_FULL
                                                                             : GIT_PROJECT_OPERATION_FAILED);
    // Possible only now, since the folder did not exist before git made it.
    auto worktree = canonical_path(folder);
    if (!worktree)
        return unexpected(GIT_PROJECT_OPERATION_FAILED);
    // The worktree stays when a later step fails; asking again for the same
    // name then meets WORKSPACE_PATH_EXISTS.
    auto terminals = TRY(build_new_workspace_terminals(input.selections, input.resolved, input.mode));
    auto summary = TRY(assemble(input, *worktree, std::move(terminals)));
    summary.repository_path = input.project.repository_path;
    summary.is_git_repository = true;
    summary.branch = branch;
    probe_worktree(*worktree, summary);
    return summary;
}

Result<WorkspaceSummary, CommandError> reopen_project_worktree(const ProjectWorkspaceInput& input)
{
    auto repository = TRY(canonical_repository(input.project));
    auto folder = canonical_directory(TRY(canonical_project_folder(input.project.path)) / input.name);
    if (!folder)
        return unexpected(WORKSPACE_REOPEN_PATH_MISSING);
    auto [porcelain, listed] = TRY(run_git_in_directory(repository, {"worktree", "list", "--porcelain"}));
    auto branch = registered_worktree_branch(porcelain, *folder);
    // A folder whose top level is some other path is reported as belonging to another repository.
    // One inside the project's own working tree, or in no repository at all, is merely not
    // registered.
    if (!branch) {
        auto toplevel = git_query_text(*folder, {"rev-parse", "--show-toplevel"});
        auto canonical_toplevel = toplevel ? canonical_path(*toplevel) : std::nullopt;
        if (canonical_toplevel && paths_differ(*canonical_toplevel, repository))
            return unexpected(WORKSPACE_REOPEN_REPOSITORY_MISMATCH);
        return unexpected(WORKSPACE_REOPEN_NOT_REGISTERED);
    }
    // An empty branch accepts whatever the worktree has checked out; a named one has to match it.
    if (!input.branch.empty() && input.branch != *branch)
        return unexpected(WORKSPACE_REOPEN_BRANCH_MISMATCH);
    auto terminals = TRY(build_new_workspace_terminals(input.selections, input.resolved, input.mode));
    auto summary = TRY(assemble(input, *folder, std::move(terminals)));
    summary.repository_path = input.project.repository_path;
    summary.is_git_repository = true;
    summary.branch = *branch;
    probe_worktree(*folder, summary);
    return summary;
}

Result<WorkspaceSummary, CommandError> open_shared_folder_workspace(const ProjectWorkspaceInput& input, bool reopen)
{
    // Built before the folder is made, so a failure here leaves no empty folder behind.
    auto terminals = TRY(build_new_workspace_terminals(input.selections, input.resolved, input.mode));
    auto project_folder = TRY(canonical_project_folder(input.project.path));
    auto folder = project_folder / input.name;
    if (reopen) {
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error))
            return unexpected(WORKSPACE_REOPEN_PATH_MISSING);
    } else if (::mkdir(folder.c_str(), 0777) != 0) {
        // errno has to be read directly after mkdir, before another call can change it. EEXIST
        // covers files and links as well as folders.
        return unexpected(errno == EEXIST ? WORKSPACE_PATH_EXISTS : PROJECT_DIRECTORY_MISSING);
    }
    auto canonical = canonical_path(folder);
    if (!canonical)
        return unexpected(PROJECT_DIRECTORY_MISSING);
    // A name that resolves through a symbolic link would make a workspace
    // outside the project.
    if (!canonical->has_parent_path() || paths_differ(canonical->parent_path(), project_folder))
        return unexpected(INVALID_PROJECT_REQUEST);
    auto summary = TRY(assemble(input, *canonical, std::move(terminals)));
    summary.is_git_repository = false;
    return summary;
}

// A hidden workspace of this project at the folder, to be reopened.
Result<std::optional<StoredWorkspaceRow>, CommandError> workspace_to_reopen(Database& database,
                                                                            const ProjectSummary& project,
                                                                            std::string_view name)
{
    auto candidate = canonical_path(std::filesystem::path(project.path) / std::string(name));
    // Nothing at the path means nothing to reopen, so the request goes on as a creation.
    if (!candidate)
        return std::optional<StoredWorkspaceRow>();
    auto row = TRY(load_workspace_row_by_path(database, path_text(*candidate)).map_error(to_command_error));
    // A visible workspace, or one of another project, is not reopened. The request then goes on as
    // a creation and meets WORKSPACE_PATH_EXISTS, because the folder is there.
    if (!row || row->is_visible || row->project_id != project.id)
        return std::optional<StoredWorkspaceRow>();
    return row;
}

}  // namespace

// ASCII letters and digits are kept in lower case and everything else becomes "-". Dashes are
// trimmed at the ends but not merged inside: "Café Menü!" gives "caf--men". A text with no letter
// or digit, the empty one included, gives "workspace".
std::string branch_slug(std::string_view text)
{
    std::string slug;
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
                slug.push_back(ascii_lower(static_cast<char>(byte)));
            else
                slug.push_back('-');
            ++i;
            continue;
        }
        // One non-ASCII character, however many bytes, is one "-".
        slug.push_back('-');
        ++i;
        while (i < text.size() && is_utf8_continuation(text[i]))
            ++i;
    }
    auto first = slug.find_first_not_of('-');
    if (first == std::string::npos)
        return "workspace";
    auto last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

// Reads the records of `git worktree list --porcelain`, which are separated by blank lines, and
// returns the branch of the one at `folder`. The result is empty both when no record matches and
// when the matching worktree has no branch, as with a detached HEAD.
std::optional<std::string> registered_worktree_branch(std::string_view porcelain, const std::filesystem::path& folder)
{
    std::optional<std::string> record_folder;
    std::optional<std::string> record_branch;
    std::string text(porcelain);
    // Ensures that a blank line closes the last record, even when the output was trimmed.
    text += "\n\n";
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with("worktree ")) {
            // 9 is the length of "worktree ", as 18 below is that of "branch refs/heads/". A
            // branch keeps its own slashes: "branch refs/heads/app/fix" gives "app/fix".
            record_folder = std::string(trim(line.substr(9)));
            record_branch.reset();
        } else if (line.starts_with("branch refs/heads/")) {
            record_branch = std::string(trim(line.substr(18)));
        } else if (line.empty()) {
            // The comparison waits for the blank line because the branch follows the folder within
            // a record. A record whose folder no longer resolves is passed over.
            if (record_folder) {
                auto canonical = canonical_path(*record_folder);
                if (canonical && (*canonical == folder || !paths_differ(*canonical, folder)))
                    return record_branch;
            }
            record_folder.reset();
            record_branch.reset();
        }
    }
    return std::nullopt;
}

Result<std::filesystem::path, CommandError> canonical_project_folder(const std::string& project_path)
{
    auto folder = canonical_path(project_path);
    if (!folder)
        return unexpected(GIT_PROJECT_OPERATION_FAILED);
    return *folder;
}

Result<DesktopSnapshot, CommandError> create_project_workspace(const WorkspaceServices& services,
                                                               const CreateProjectWorkspaceRequest& request,
                                                               DocumentForm form)
{
    auto& database = services.database();
    const auto& selections = request.terminals;
    auto resolved = TRY(resolve_terminal_profiles(selections));
    auto project = TRY(require_project(database, request.project_id));
    auto name = std::string(trim(request.name));
    // Looked up before the kind is chosen, as both kinds use it to decide between reopening and
    // creating.
    auto reopen = TRY(workspace_to_reopen(database, project, name));

    // A kind in the request wins. Otherwise a folder project gets a folder and any other project a
    // worktree.
    auto kind = request.kind.value_or(project.kind == "folder" ? "folder" : "worktree");
    auto branch = request.branch ? std::string(trim(*request.branch)) : std::string();
    ProjectWorkspaceInput input{project, name, branch, selections, resolved};

    WorkspaceSummary summary;
    // Declared at this level so that the mark outlives the branch below and is still held while
    // the summary is saved.
    std::optional<PendingWorktreeMark> pending;
    if (kind == "worktree") {
        // A hidden workspace comes back only as the kind it was stored as.
        if (reopen && !reopen->is_git_repository)
            return unexpected(WORKSPACE_KIND_MISMATCH);
        if (project.kind == "folder")
            return unexpected(PROJECT_WORKTREE_REQUIRES_GIT);
        // Assigned before any folder is touched; until then the input carries the standard mode.
        input.mode = TRY(check_request(name, selections.size(), request.permission_mode));
        summary = reopen ? TRY(reopen_project_worktree(input))
                         : TRY(create_project_worktree(input, services.application().data_directory(), pending));
    } else if (kind == "folder") {
        if (reopen && reopen->is_git_repository)
            return unexpected(WORKSPACE_KIND_MISMATCH);
        // A shared folder has no branch of its own, so naming one is an error rather than being
        // ignored.
        if (!branch.empty())
            return unexpected(INVALID_DESKTOP_REQUEST);
        input.mode = TRY(check_request(name, selections.size(), request.permission_mode));
        summary = TRY(open_shared_folder_workspace(input, reopen.has_value()));
    } else {
        return unexpected(INVALID_DESKTOP_REQUEST);
    }

    TRY(save_workspace_summary(database, summary));
    // Read back by path instead of taken from the summary, so that the reply names the row the
    // store really holds.
    auto id = TRY(saved_workspace_id(database, summary.path));
    // A request that does not say whether to start the workspace starts it.
    return answer_new_workspace(services, id, request.start_workspace.value_or(true), form);
}

}  // namespace qm
