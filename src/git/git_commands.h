#pragma once
// The workspace git and checkpoint commands. Each names a workspace by id and
// reaches the stored workspaces and the desktop snapshot only through
// GitWorkspaceServices, so the bodies run against any store.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/record.h"
#include "common/result.h"
#include "git/checkpoints.h"
#include "git/git.h"
#include "git/git_diff.h"
#include "git/git_status.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// What the git commands need of the workspace store and the snapshot builder.
class GitWorkspaceServices {
public:
    virtual ~GitWorkspaceServices() = default;
    // The visible workspace by id (load_workspace_summary), its errors as
    // that loader gives them.
    virtual Result<GitWorkspace, CommandError> load_workspace(const std::string& workspace_id) = 0;
    // Stores the workspace with its refreshed git fields; every other field
    // of the stored workspace stays as it is (save_workspace_summary).
    virtual Result<void, CommandError> save_workspace(const GitWorkspace& workspace) = 0;
    // The desktop snapshot document with the requested workspace selected.
    virtual Result<boost::json::value, CommandError> load_desktop_snapshot(
        const std::optional<std::string>& requested_workspace_id, DocumentForm form) = 0;
};

struct WorkspaceIdRequest {
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(WorkspaceIdRequest, (), (workspace_id))

struct WorkspacePathRequest {
    std::string workspace_id;
    std::string relative_path;
};
BOOST_DESCRIBE_STRUCT(WorkspacePathRequest, (), (workspace_id, relative_path))

struct WorkspaceGitPathsRequest {
    std::string workspace_id;
    std::vector<std::string> paths;
};
BOOST_DESCRIBE_STRUCT(WorkspaceGitPathsRequest, (), (workspace_id, paths))

struct GitHubCommitIdentityRequest {
    std::string user;
    std::uint64_t user_id = 0;
};
BOOST_DESCRIBE_STRUCT(GitHubCommitIdentityRequest, (), (user, user_id))

struct WorkspaceGitCommitRequest {
    std::string workspace_id;
    std::string message;
    std::optional<GitHubCommitIdentityRequest> github_identity;
};
BOOST_DESCRIBE_STRUCT(WorkspaceGitCommitRequest, (), (workspace_id, message, github_identity))

struct CreateCheckpointRequest {
    std::string label;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(CreateCheckpointRequest, (), (label, workspace_id))

struct CheckpointRequest {
    std::string checkpoint_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(CheckpointRequest, (), (checkpoint_id, workspace_id))

struct RestoreCheckpointRequest {
    std::optional<std::string> branch_name;
    std::string checkpoint_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(RestoreCheckpointRequest, (), (branch_name, checkpoint_id, workspace_id))

template <>
struct RecordTraits<WorkspaceGitCommitRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

template <>
struct RecordTraits<GitHubCommitIdentityRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// A restored checkpoint's branch and checkpoint, with the desktop snapshot
// document as its loader wrote it.
struct RestoredGitCheckpoint {
    std::string branch_name;
    GitCheckpoint checkpoint;
    boost::json::value snapshot;
};
BOOST_DESCRIBE_STRUCT(RestoredGitCheckpoint, (), (branch_name, checkpoint, snapshot))

// The commands that change the repository answer with the desktop snapshot;
// a failure of git itself carries git's words.
using GitCommandResult = Result<boost::json::value, GitCommandFailure>;

Result<WorkspaceGitStatus, CommandError> get_workspace_git_status(GitWorkspaceServices& services,
                                                                  const WorkspaceIdRequest& request);
Result<WorkspaceFileDiff, CommandError> get_workspace_file_diff_command(GitWorkspaceServices& services,
                                                                        const WorkspacePathRequest& request);
GitCommandResult initialize_workspace_git(GitWorkspaceServices& services, const WorkspaceIdRequest& request,
                                          DocumentForm form);
GitCommandResult stage_workspace_git_files(GitWorkspaceServices& services, const WorkspaceGitPathsRequest& request,
                                           DocumentForm form);
GitCommandResult unstage_workspace_git_files(GitWorkspaceServices& services, const WorkspaceGitPathsRequest& request,
                                             DocumentForm form);
GitCommandResult commit_workspace_git(GitWorkspaceServices& services, const WorkspaceGitCommitRequest& request,
                                      DocumentForm form);
GitCommandResult pull_workspace_git(GitWorkspaceServices& services, const WorkspaceIdRequest& request,
                                    DocumentForm form);
GitCommandResult push_workspace_git(GitWorkspaceServices& services, const WorkspaceIdRequest& request,
                                    DocumentForm form);
Result<GitCheckpoint, CommandError> create_git_checkpoint_command(GitWorkspaceServices& services,
                                                                  const CreateCheckpointRequest& request);
Result<std::vector<GitCheckpoint>, CommandError> list_git_checkpoints_command(GitWorkspaceServices& services,
                                                                              const WorkspaceIdRequest& request);
Result<CheckpointPreview, CommandError> preview_git_checkpoint_command(GitWorkspaceServices& services,
                                                                       const CheckpointRequest& request);
Result<RestoredGitCheckpoint, CommandError> restore_git_checkpoint_command(GitWorkspaceServices& services,
                                                                           const RestoreCheckpointRequest& request,
                                                                           DocumentForm form);

// The request's paths as git receives them: "\" becomes "/"; an empty path,
// a NUL, a leading "/" or ":", or a ".." piece refuses the whole list.
Result<std::vector<std::string>, GitError> normalize_git_paths(const std::vector<std::string>& paths);

// The identity's e-mail address: "<userId>+<user>@" GitHub's no-reply domain.
std::string github_noreply_email(const GitHubCommitIdentityRequest& identity);

}  // namespace qm
