/*
 * Runs gh and git to tie a workspace to a GitHub repository, then answers with a freshly built
 * desktop snapshot. The three request handlers share one shape: check the request and the stored
 * workspace, run the command that changes something, then load the snapshot. Clone makes its
 * workspace only after gh has succeeded, create publishes the folder of an existing workspace, and
 * connect adds a remote and stores the refreshed git state. Failures that go through
 * repository_failed put their reason in the log, while the caller gets one general error.
 */
#include "integrations/github_repositories.h"

#include "common/log.h"
#include "common/text.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "git/git.h"
#include "git/git_status.h"
#include "git/github_cli.h"
#include "integrations/github_addresses.h"
#include "integrations/integration_errors.h"
#include "integrations/integration_services.h"
#include "projects/projects.h"
#include "workspaces/workspace_services.h"
#include "workspaces/workspace_storage.h"

#include <algorithm>

namespace qm {

namespace {

constexpr int CLONE_SECONDS = 180;
constexpr int REPOSITORY_CREATE_SECONDS = 120;
constexpr int GIT_SECONDS = 30;
// Compared with std::string::size, so it counts bytes: text outside ASCII reaches the limit with
// fewer than 350 characters.
constexpr std::size_t DESCRIPTION_LIMIT = 350;

tl::unexpected<CommandError> repository_failed(std::string_view what)
{
    return integration_failure("GitHub repository", what);
}

// The last step of create and connect. By then gh or git has already done its work, so an error
// from here does not mean that nothing was changed.
Result<boost::json::value, CommandError> snapshot_value(IntegrationServices& services, const std::string& workspace_id,
                                                        DocumentForm form)
{
    auto snapshot = load_desktop_snapshot(services.workspaces(), workspace_id, form);
    if (!snapshot)
        return repository_failed("the desktop snapshot could not be built");
    return desktop_snapshot_document(std::move(*snapshot));
}

// Resolves symbolic links and dot segments, so two spellings of one folder compare equal. A path
// that does not exist gives none. Whether the result is a directory is not checked here;
// github_repository_create does that afterwards.
std::optional<std::filesystem::path> canonical_directory(const std::string& path)
{
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return canonical;
}

}  // namespace

// " origin " gives "origin", while "-f" and "my remote" give none. Callers must use the returned
// text, not their own, since only the returned one is trimmed.
std::optional<std::string> valid_remote_name(std::string_view text)
{
    auto name = trim(text);
    if (name.empty() || name.front() == '-')
        return std::nullopt;
    // next_code_point moves pos forward, so the loop has no step of its own. Reading whole code
    // points lets is_white_space judge characters outside ASCII too.
    for (std::size_t pos = 0; pos < name.size();) {
        auto c = next_code_point(name, pos);
        if (is_white_space(c) || c == U':' || c == U'~' || c == U'^' || c == U'?' || c == U'*' || c == U'[' ||
            c == U'\\' || c < 0x20 || c == 0x7F)
            return std::nullopt;
    }
    return std::string(name);
}

Result<boost::json::value, CommandError> github_repository_clone(IntegrationServices& services,
                                                                 const CloneRepositoryRequest& request,
                                                                 DocumentForm form)
{
    // From here on the parsed form is used, not the text of the request.
    auto repository = parse_github_repository(request.repository);
    if (!repository)
        return repository_failed("the repository text does not name a GitHub repository");
    const auto& path = request.path;
    std::error_code error;
    // symlink_status does not follow links, so even a link that points nowhere counts as taken.
    // Only a clear "not found" passes; a path whose state cannot be read is refused as well.
    if (path.empty() || !path.starts_with('/') ||
        std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found)
        return repository_failed("the clone folder is not a new absolute path");
    // For "/work/new" this is "/work". It has to exist because gh is run in it.
    auto parent = std::filesystem::path(path).parent_path();
    if (!is_existing_directory(parent))
        return repository_failed("the clone folder's parent is not a directory");
    if (!run_gh_command({"repo", "clone", *repository, path}, parent, CLONE_SECONDS, new_cancel_flag()))
        return repository_failed("gh could not clone the repository");
    CreateWorkspaceRequest workspace;
    workspace.name = request.name;
    workspace.path = path;
    workspace.terminals = request.terminals;
    // The clone already is a git repository, so creating the workspace must not set one up again.
    workspace.initialize_git = false;
    // When the request leaves these out, no initial commit is made but the workspace is started.
    workspace.create_initial_commit = request.create_initial_commit.value_or(false);
    workspace.start_workspace = request.start_workspace.value_or(true);
    workspace.permission_mode = request.permission_mode;
    auto snapshot = create_workspace(services.workspaces(), workspace, form);
    if (!snapshot)
        return repository_failed("the cloned folder could not be opened as a workspace");
    return desktop_snapshot_document(std::move(*snapshot));
}

Result<boost::json::value, CommandError> github_repository_create(IntegrationServices& services,
                                                                  const CreateRepositoryRequest& request,
                                                                  DocumentForm form)
{
    auto workspace = TRY(resolve_integration_workspace(services.database(), request.workspace_id));
    // A workspace without a project is published from its own path. One that belongs to a project
    // is published from the project's repository folder, which replaces this value below.
    std::filesystem::path folder = workspace.path;
    if (workspace.project_id) {
        // Covers both a failed read and a project that is not stored.
        auto project = load_project(services.database(), *workspace.project_id);
        if (!project || !*project || !workspace.repository_path)
            return repository_failed("the workspace's project or repository path is missing");
        // Both sides are resolved before comparing, so a path through a symbolic link still
        // matches the folder it leads to. If either no longer exists, the request is refused.
        auto ours = canonical_directory(*workspace.repository_path);
        auto theirs = canonical_directory((*project)->repository_path);
        if (!ours || !theirs || *ours != *theirs)
            return repository_failed("the workspace's repository is not its project's");
        folder = *ours;
    }
    if (!is_existing_directory(folder) || !validate_github_owner(request.name) ||
        (request.owner && !validate_github_owner(*request.owner)))
        return repository_failed("the folder, name or owner is not usable");
    // A process argument ends at its first NUL byte, so a description containing one could not be
    // passed on whole.
    if (request.description.size() > DESCRIPTION_LIMIT || request.description.find('\0') != std::string::npos)
        return repository_failed("the description is too long");
    // Owner "acme" and name "tool" give "acme/tool". A bare "tool" leaves the choice of account to
    // gh, which takes the signed-in one.
    auto name = request.owner ? *request.owner + "/" + request.name : request.name;
    // The "." means the folder gh is run in, so this list only fits together with the folder
    // argument below. gh also adds the remote "origin" and pushes the local commits.
    std::vector<std::string> arguments{
        "repo",     "create",
        name,       request.visibility == RepositoryVisibility::public_repository ? "--public" : "--private",
        "--source", ".",
        "--remote", "origin",
        "--push"};
    if (!request.description.empty()) {
        arguments.push_back("--description");
        arguments.push_back(request.description);
    }
    if (!run_gh_command(arguments, folder, REPOSITORY_CREATE_SECONDS, new_cancel_flag()))
        return repository_failed("gh could not create the repository");
    return snapshot_value(services, request.workspace_id, form);
}

Result<boost::json::value, CommandError> github_repository_connect(IntegrationServices& services,
                                                                   const ConnectRepositoryRequest& request,
                                                                   DocumentForm form)
{
    // TRY returns the lookup's own error at once, so an unknown workspace ends the request before
    // git is touched.
    auto row = TRY(resolve_integration_workspace(services.database(), request.workspace_id));
    auto summary = decode_workspace_summary(row);
    if (!summary)
        return repository_failed("the stored workspace does not read");
    auto repository = parse_github_repository(request.remote_url);
    if (!repository)
        return tl::unexpected(INTEGRATION_INVALID_ARGUMENT);
    // The address is rebuilt from the parsed repository, so git is never given the request's own
    // text. A result of "acme/tool" becomes the web prefix followed by "acme/tool.git".
    auto address = std::string(GITHUB_WEB_PREFIX) + *repository + ".git";
    auto remote = valid_remote_name(request.remote_name);
    if (!remote)
        return repository_failed("the remote name is not usable");
    auto cancel = new_cancel_flag();
    // The workspace may lie in a subfolder, so the git commands run from the top of its
    // repository.
    auto top = git_toplevel(summary->path, cancel);
    if (!top)
        return repository_failed("the workspace is not in a git repository");
    // Success means the name is taken, and the existing remote is left as it is. A failure is read
    // as "no such remote"; if it had another cause, the add below still has to succeed by itself.
    if (run_git_text(*top, {"remote", "get-url", "--", *remote}, cancel))
        return repository_failed("a remote of that name exists");
    // "--" keeps git from reading the name as an option.
    if (!run_git(*top, {"remote", "add", "--", *remote, address}, GIT_SECONDS, {}, cancel))
        return repository_failed("git could not add the remote");
    GitWorkspace git{summary->id,
                     summary->path,
                     summary->branch,
                     summary->head_commit,
                     summary->dirty_files,
                     summary->is_git_repository,
                     summary->repository_path};
    // Only the git fields are copied back; the id and path of the summary stay as they were
    // stored.
    auto refreshed = refresh_workspace_git_state(git, cancel);
    summary->branch = refreshed.branch;
    summary->head_commit = refreshed.head_commit;
    summary->dirty_files = refreshed.dirty_files;
    summary->is_git_repository = refreshed.is_git_repository;
    summary->repository_path = refreshed.repository_path;
    // Saving comes before the snapshot is loaded. If it fails, the remote has already been added
    // to the repository.
    if (!save_workspace_summary(services.database(), *summary))
        return repository_failed("the workspace could not be saved");
    return snapshot_value(services, request.workspace_id, form);
}

}  // namespace qm
