/*
 * Answers the git commands of a workspace by checking the request, loading the workspace through
 * the services and running git by way of the shared runners. Staging, unstaging, commit, pull and
 * push work from the repository's top level and end, as initialization does, in
 * refresh_and_snapshot, which stores the new git state before it answers. The reading and
 * checkpoint commands pass the loaded workspace on and return what they get. Nothing is kept
 * between calls; a cancel flag is made within one call and shared by its git runs.
 */
#include "git/git_commands.h"
#include "git/git_errors.h"

namespace qm {

namespace {

// The limits in this group are inclusive: 500 paths pass, 501 are refused.
constexpr std::size_t MAX_GIT_PATHS = 500;
// Counted in UTF-8 bytes after trimming, so a message with accented letters reaches the limit
// before 2000 characters.
constexpr std::size_t MAX_COMMIT_MESSAGE_BYTES = 2000;
constexpr std::size_t MAX_CHECKPOINT_LABEL_BYTES = 120;
constexpr std::size_t MAX_GITHUB_LOGIN_BYTES = 39;
constexpr const char* GITHUB_NOREPLY_DOMAIN = "users.noreply.github.com";

// Callers run git in the folder returned here and not in workspace.path, so the paths of a request
// are taken relative to the repository's top level even when the workspace is a folder below it.
Result<std::filesystem::path, CommandError> require_command_toplevel(const GitWorkspace& workspace,
                                                                     const CancelFlag& cancel)
{
    auto top = git_toplevel(workspace.path, cancel);
    if (!top)
        return tl::unexpected(refusal(NOT_GIT_REPOSITORY_ERROR, "git", "no repository at " + workspace.path));
    return *top;
}

// Unlike a plain git_error_to_command_error, this mapping keeps git's redacted words in the
// message. The callers use only the success or failure and ignore the standard output.
Result<std::string, GitCommandFailure> run_change(const std::filesystem::path& top,
                                                  const std::vector<std::string>& arguments, const CancelFlag& cancel)
{
    return run_git(top, arguments, GIT_CHANGE_TIMEOUT_SECONDS, {}, cancel).map_error(git_error_to_command_failure);
}

// After a git change: re-read the git fields, store them, answer with the
// snapshot that shows this workspace.
GitCommandResult refresh_and_snapshot(GitWorkspaceServices& services, const GitWorkspace& workspace,
                                      const CancelFlag& cancel, DocumentForm form)
{
    // The save has to come before the load, or the snapshot would show the git fields from before
    // the change. If the save fails, the command answers with an error although git has already
    // made the change.
    TRY(services.save_workspace(refresh_workspace_git_state(workspace, cancel)));
    return services.load_desktop_snapshot(workspace.id, form);
}

bool has_upstream(const std::filesystem::path& top, const CancelFlag& cancel)
{
    // rev-parse prints a name such as "origin/main" when the current branch tracks one and fails
    // when it tracks none or HEAD is detached. The name itself is not needed, only that there is
    // one.
    return run_git_text(top, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, cancel).has_value();
}

// Accepts 1 to 39 ASCII letters, digits and single inner hyphens: "a-b" passes, "-a", "a-" and
// "a--b" do not. The login goes into both the author name and the e-mail address of a commit.
bool valid_github_login(const std::string& login)
{
    // The test for empty must stay first, since front() and back() are undefined on an empty
    // string.
    if (login.empty() || login.size() > MAX_GITHUB_LOGIN_BYTES || login.front() == '-' || login.back() == '-' ||
        login.find("--") != std::string::npos)
        return false;
    return std::all_of(login.begin(), login.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Stage and unstage: the count is checked before anything is loaded, the
// repository before the paths. The paths reach git as literal pathspecs, so
// "*" or "[" in a name means that one file only.
template <class Command>
GitCommandResult change_paths(GitWorkspaceServices& services, const WorkspaceGitPathsRequest& request, Command command,
                              DocumentForm form)
{
    // An empty list is refused as well, because these subcommands need at least one path to act
    // on.
    if (request.paths.empty() || request.paths.size() > MAX_GIT_PATHS)
        return tl::unexpected(INVALID_DESKTOP_REQUEST);
    auto workspace = TRY(services.load_workspace(request.workspace_id));
    auto cancel = new_cancel_flag();
    auto top = TRY(require_command_toplevel(workspace, cancel));
    // The whole list is checked before git runs, so one bad path leaves the index untouched.
    auto paths = TRY(normalize_git_paths(request.paths).map_error(git_error_to_command_error));
    // This is an option of git itself and must stand before the subcommand. The finished call
    // reads, for example, `git --literal-pathspecs add -- src/a.cpp`.
    std::vector<std::string> arguments{"--literal-pathspecs"};
    // Asked for only now because the choice can depend on the repository at `top`. Each subcommand
    // ends in "--", which makes a path such as "-n" a file name and not an option.
    auto subcommand = command(top, cancel);
    arguments.insert(arguments.end(), subcommand.begin(), subcommand.end());
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    TRY(run_change(top, arguments, cancel));
    return refresh_and_snapshot(services, workspace, cancel, form);
}

}  // namespace

// Returns the paths in their given order with "/" as separator, or an error at the first one
// refused; there is no partial result. Duplicates are kept.
Result<std::vector<std::string>, GitError> normalize_git_paths(const std::vector<std::string>& paths)
{
    std::vector<std::string> normalized;
    normalized.reserve(paths.size());
    for (auto path : paths) {
        // Done before the checks, so that a leading backslash is refused like a leading "/" and
        // "a\..\b" is split at its separators.
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path.empty() || path.find('\0') != std::string::npos || path.front() == '/' || path.front() == ':')
            return tl::unexpected(invalid_git_input("a path is empty, absolute, magic or holds NUL"));
        // Walks the segments between slashes. For "a/../b" it sees "a" at 0, then ".." at 2 and
        // refuses. Without a further slash, find gives npos, min turns that into the size, and the
        // next start lies past the end and stops the loop.
        for (std::size_t start = 0; start <= path.size();) {
            auto end = std::min(path.find('/', start), path.size());
            // Whole segments are compared, so "a..b" passes. After a trailing slash start equals
            // the size, which compare accepts as an empty segment.
            if (path.compare(start, end - start, "..") == 0)
                return tl::unexpected(invalid_git_input("a path leaves the repository through \"..\""));
            start = end + 1;
        }
        normalized.push_back(std::move(path));
    }
    return normalized;
}

// User 42 with the login "octo" gives "42+octo" before the "@"; GitHub uses this form to credit a
// commit to an account without showing a private address. Nothing is checked here:
// commit_workspace_git validates the identity first.
std::string github_noreply_email(const GitHubCommitIdentityRequest& identity)
{
    return std::to_string(identity.user_id) + "+" + identity.user + "@" + GITHUB_NOREPLY_DOMAIN;
}

Result<WorkspaceGitStatus, CommandError> get_workspace_git_status(GitWorkspaceServices& services,
                                                                  const WorkspaceIdRequest& request)
{
    auto workspace = TRY(services.load_workspace(request.workspace_id));
    // read_git_status returns a plain status with no error of its own, so only loading the
    // workspace can fail this command.
    return read_git_status(workspace.path, new_cancel_flag());
}

Result<WorkspaceFileDiff, CommandError> get_workspace_file_diff_command(GitWorkspaceServices& services,
                                                                        const WorkspacePathRequest& request)
{
    auto workspace = TRY(services.load_workspace(request.workspace_id));
    // The diff gets the resolved root instead of the stored path; if the root cannot be resolved,
    // the command ends here.
    auto root = TRY(canonical_workspace_root(workspace.path));
    return get_workspace_file_diff(root, request.relative_path);
}

GitCommandResult initialize_workspace_git(GitWorkspaceServices& services, const WorkspaceIdRequest& request,
                                          DocumentForm form)
{
    auto workspace = TRY(services.load_workspace(request.workspace_id));
    auto cancel = new_cancel_flag();
    // A repository that already covers the folder, even from a parent directory, is left as it is,
    // and the command only refreshes the state. Repeating the command is therefore harmless.
    if (!git_toplevel(workspace.path, cancel)) {
        // Runs in the workspace folder itself, since there is no top level yet.
        auto init = [&](std::vector<std::string> arguments) {
            return run_git(workspace.path, arguments, GIT_QUERY_TIMEOUT_SECONDS, {}, cancel)
                .map_error(git_error_to_command_error);
        };
        // A git too old for `init -b` still ends on "main" through the rename.
        if (!init({"init", "-b", "main"})) {
            // Any failure of the first attempt leads here, and its error is dropped; what the user
            // sees is the error of this plain init or of the rename after it.
            TRY(init({"init"}));
            TRY(init({"branch", "-M", "main"}));
        }
    }
    return refresh_and_snapshot(services, workspace, cancel, form);
}

GitCommandResult stage_workspace_git_files(GitWorkspaceServices& services, const WorkspaceGitPathsRequest& request,
                                           DocumentForm form)
{
    return change_paths(
        services, request,
        [](const std::filesystem::path&, const CancelFlag&) {
            return std::vector<std::string>{"add", "--"};
        },
        form);
}

GitCommandResult unstage_workspace_git_files(GitWorkspaceServices& services, const WorkspaceGitPathsRequest& request,
                                             DocumentForm form)
{
    return change_paths(
        services, request,
        [](const std::filesystem::path& top, const CancelFlag& cancel) {
            // Without a commit there is nothing to restore from: take the paths
            // out of the index instead, passing over those that match nothing.
            if (run_git_text(top, {"rev-parse", "--verify", "HEAD"}, cancel))
                return std::vector<std::string>{"restore", "--staged", "--"};
            // --cached leaves the files on disk alone, and -r is needed for a path that names a
            // directory.
            return std::vector<std::string>{"rm", "--cached", "-r", "--ignore-unmatch", "--"};
        },
        form);
}

GitCommandResult commit_workspace_git(GitWorkspaceServices& services, const WorkspaceGitCommitRequest& request,
                                      DocumentForm form)
{
    // Trimmed first, so a message of nothing but white space counts as empty.
    auto message = std::string(trim(request.message));
    if (message.empty() || message.size() > MAX_COMMIT_MESSAGE_BYTES)
        return tl::unexpected(INVALID_DESKTOP_REQUEST);
    const auto& identity = request.github_identity;
    // An absent identity is fine and leaves the author to git's own configuration; one that is
    // given must be valid in full, with a user id other than 0.
    if (identity && (!valid_github_login(identity->user) || identity->user_id == 0))
        return tl::unexpected(refusal(INVALID_GIT_INPUT_ERROR, "git commit", "the GitHub identity is invalid"));
    auto workspace = TRY(services.load_workspace(request.workspace_id));
    auto cancel = new_cancel_flag();
    auto top = TRY(require_command_toplevel(workspace, cancel));
    // Checked ahead of git so that an empty commit is answered as invalid input and not as a
    // failed git command.
    if (read_git_status(workspace.path, cancel).staged_count == 0)
        return tl::unexpected(refusal(INVALID_GIT_INPUT_ERROR, "git commit", "nothing is staged"));
    std::vector<std::string> arguments;
    if (identity) {
        // For this one commit only; the repository's configuration is left alone.
        arguments = {"-c", "user.name=" + identity->user, "-c", "user.email=" + github_noreply_email(*identity)};
    }
    // Appended after the identity because "-c" belongs to git itself and has to precede "commit".
    arguments.insert(arguments.end(), {"commit", "-m", message});
    TRY(run_change(top, arguments, cancel));
    return refresh_and_snapshot(services, workspace, cancel, form);
}

GitCommandResult pull_workspace_git(GitWorkspaceServices& services, const WorkspaceIdRequest& request,
                                    DocumentForm form)
{
    auto workspace = TRY(services.load_workspace(request.workspace_id));
    auto cancel = new_cancel_flag();
    auto top = TRY(require_command_toplevel(workspace, cancel));
    if (!has_upstream(top, cancel))
        return tl::unexpected(refusal(INVALID_GIT_INPUT_ERROR, "git pull", "the branch has no upstream"));
    // With --ff-only git never creates a merge commit: if both sides have new commits, the pull
    // fails and the branch stays where it was.
    TRY(run_change(top, {"pull", "--ff-only"}, cancel));
    return refresh_and_snapshot(services, workspace, cancel, form);
}

GitCommandResult push_workspace_git(GitWorkspaceServices& services, const WorkspaceIdRequest& request,
                                    DocumentForm form)
{
    auto workspace = TRY(services.load_workspace(request.workspace_id));
    auto cancel = new_cancel_flag();
    auto top = TRY(require_command_toplevel(workspace, cancel));
    // Needed only when there is no upstream, to supply the remote and the branch name.
    auto status = read_git_status(workspace.path, cancel);
    std::vector<std::string> arguments{"push"};
    if (!has_upstream(top, cancel)) {
        // The first push publishes the branch and makes it the upstream.
        if (!status.remote_name || status.branch == NO_COMMITS)
            return tl::unexpected(refusal(INVALID_GIT_INPUT_ERROR, "git push",
                                          "the branch has no upstream and no remote or commit to publish"));
        // The refusal above guarantees a remote name here. For remote "origin" and branch "main"
        // the call becomes `git push -u origin main`; with an upstream it stays a bare `git push`.
        arguments.insert(arguments.end(), {"-u", *status.remote_name, status.branch});
    }
    TRY(run_change(top, arguments, cancel));
    return refresh_and_snapshot(services, workspace, cancel, form);
}

Result<GitCheckpoint, CommandError> create_git_checkpoint_command(GitWorkspaceServices& services,
                                                                  const CreateCheckpointRequest& request)
{
    auto label = std::string(trim(request.label));
    // The same rule as for commit messages: bytes after trimming, here at most 120, checked before
    // the workspace is loaded.
    if (label.empty() || label.size() > MAX_CHECKPOINT_LABEL_BYTES)
        return tl::unexpected(INVALID_DESKTOP_REQUEST);
    auto workspace = TRY(services.load_workspace(request.workspace_id));
    return create_git_checkpoint(workspace, label, CheckpointReason::manual, new_cancel_flag())
        .map_error(git_error_to_command_error);
}

Result<std::vector<GitCheckpoint>, CommandError> list_git_checkpoints_command(GitWorkspaceServices& services,
                                                                              const WorkspaceIdRequest& request)
{
    auto workspace = TRY(services.load_workspace(request.workspace_id));
    return list_git_checkpoints(workspace, new_cancel_flag()).map_error(git_error_to_command_error);
}

Result<CheckpointPreview, CommandError> preview_git_checkpoint_command(GitWorkspaceServices& services,
                                                                       const CheckpointRequest& request)
{
    auto workspace = TRY(services.load_workspace(request.workspace_id));
    return preview_git_checkpoint(workspace, request.checkpoint_id, new_cancel_flag())
        .map_error(git_error_to_command_error);
}

Result<RestoredGitCheckpoint, CommandError> restore_git_checkpoint_command(GitWorkspaceServices& services,
                                                                           const RestoreCheckpointRequest& request,
                                                                           DocumentForm form)
{
    auto workspace = TRY(services.load_workspace(request.workspace_id));
    auto restored = TRY(restore_git_checkpoint(workspace, request.checkpoint_id, request.branch_name, new_cancel_flag())
                            .map_error(git_error_to_command_error));
    // Loaded after the restore so that it cannot predate it. A failure here is returned as the
    // command's error even though the restore has already taken place.
    auto snapshot = TRY(services.load_desktop_snapshot(request.workspace_id, form));
    return RestoredGitCheckpoint{std::move(restored.branch_name), std::move(restored.checkpoint), std::move(snapshot)};
}

}  // namespace qm
