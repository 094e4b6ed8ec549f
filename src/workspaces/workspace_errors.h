#pragma once
// The errors of the project and workspace commands.

#include "common/command_error.h"

namespace qm {

// clang-format off
#define QM_WORKSPACE_ERRORS(X)                                                                                        \
    X(workspace, WORKSPACE_NOT_FOUND, "WORKSPACE_NOT_FOUND", "The selected workspace no longer exists.")              \
    X(workspace, STORAGE_DATA_INVALID, "STORAGE_DATA_INVALID", "Stored workspace data is invalid.")                   \
    X(workspace, PROJECT_NOT_FOUND, "PROJECT_NOT_FOUND", "The selected project no longer exists.")                    \
    X(workspace, INVALID_PROJECT_REQUEST, "INVALID_PROJECT_REQUEST", "The project request is invalid.")               \
    X(workspace, PROJECT_DIRECTORY_MISSING, "PROJECT_DIRECTORY_MISSING", "Choose an existing folder for this project.") \
    X(workspace, PROJECT_REQUIRES_GIT, "PROJECT_REQUIRES_GIT",                                                        \
      "Choose a Git repository folder or allow Quillmarrow to initialize Git.")                                       \
    X(workspace, PROJECT_WORKTREE_REQUIRES_GIT, "PROJECT_REQUIRES_GIT", "Choose Shared folder for a project without Git.") \
    X(workspace, GIT_PROJECT_OPERATION_FAILED, "GIT_OPERATION_FAILED", "The Git project operation could not be completed.") \
    X(workspace, PROJECT_ALREADY_EXISTS, "PROJECT_ALREADY_EXISTS", "A project already exists for this folder.")       \
    X(workspace, PROJECT_REQUIRES_COMMIT, "PROJECT_REQUIRES_COMMIT",                                                  \
      "Create at least one commit in the project repository before adding workspaces.")                               \
    X(workspace, WORKSPACE_DIRECTORY_MISSING, "WORKSPACE_DIRECTORY_MISSING", "Choose an existing folder for this workspace.") \
    X(workspace, INVALID_WORKSPACE_REQUEST, "INVALID_WORKSPACE_REQUEST", "The workspace request is invalid.")         \
    X(workspace, TERMINAL_PROFILE_UNAVAILABLE, "TERMINAL_PROFILE_UNAVAILABLE",                                        \
      "The selected terminal profile is unavailable on this computer.")                                               \
    X(workspace, INITIAL_COMMIT_REQUIRES_CLEAN_TREE, "INITIAL_COMMIT_REQUIRES_CLEAN_TREE",                            \
      "Create the initial Git commit only after preserving or committing existing files.")                            \
    X(workspace, INVALID_BRANCH_NAME, "INVALID_BRANCH_NAME", "Choose a valid Git branch name for this workspace.")    \
    X(workspace, BRANCH_ALREADY_EXISTS, "BRANCH_ALREADY_EXISTS", "A branch with this name already exists in the project.") \
    X(workspace, WORKSPACE_PATH_EXISTS, "WORKSPACE_PATH_EXISTS",                                                      \
      "A folder with this workspace name already exists in the project.")                                             \
    X(workspace, WORKSPACE_KIND_MISMATCH, "WORKSPACE_KIND_MISMATCH", "Reopen this workspace using its original workspace type.") \
    X(workspace, WORKSPACE_REOPEN_PATH_MISSING, "WORKSPACE_REOPEN_PATH_MISSING",                                      \
      "The existing workspace folder could not be found.")                                                            \
    X(workspace, WORKSPACE_REOPEN_NOT_REGISTERED, "WORKSPACE_REOPEN_NOT_REGISTERED",                                  \
      "The existing folder is not a registered Git worktree for this project.")                                       \
    X(workspace, WORKSPACE_REOPEN_REPOSITORY_MISMATCH, "WORKSPACE_REOPEN_REPOSITORY_MISMATCH",                        \
      "The existing folder belongs to a different Git repository.")                                                   \
    X(workspace, WORKSPACE_REOPEN_BRANCH_MISMATCH, "WORKSPACE_REOPEN_BRANCH_MISMATCH",                                \
      "The existing workspace is on a different branch than requested.")
// clang-format on

QM_WORKSPACE_ERRORS(QM_DEFINE_COMMAND_ERROR)

}  // namespace qm
