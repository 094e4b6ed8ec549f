#pragma once
// The command errors of projects and workspaces: fixed codes and sentences.
// The storage failures share one sentence (storage/storage_error.h); the
// invalid request and the git workspace failure are phase_five/git.h's.

#include "common/command_error.h"
#include "editor/files/workspace_paths.h"

namespace qm {

inline constexpr CommandError WORKSPACE_NOT_FOUND{"WORKSPACE_NOT_FOUND", "The selected workspace no longer exists."};
inline constexpr CommandError STORAGE_DATA_INVALID{"STORAGE_DATA_INVALID", "Stored workspace data is invalid."};

inline constexpr CommandError PROJECT_NOT_FOUND{"PROJECT_NOT_FOUND", "The selected project no longer exists."};
inline constexpr CommandError INVALID_PROJECT_REQUEST{"INVALID_PROJECT_REQUEST", "The project request is invalid."};
inline constexpr CommandError PROJECT_DIRECTORY_MISSING{"PROJECT_DIRECTORY_MISSING",
                                                        "Choose an existing folder for this project."};
inline constexpr CommandError PROJECT_REQUIRES_GIT{
    "PROJECT_REQUIRES_GIT", "Choose a Git repository folder or allow Quillmarrow to initialize Git."};
inline constexpr CommandError PROJECT_WORKTREE_REQUIRES_GIT{"PROJECT_REQUIRES_GIT",
                                                            "Choose Shared folder for a project without Git."};
inline constexpr CommandError GIT_PROJECT_OPERATION_FAILED{"GIT_OPERATION_FAILED",
                                                           "The Git project operation could not be completed."};
inline constexpr CommandError PROJECT_ALREADY_EXISTS{"PROJECT_ALREADY_EXISTS", "A project already exists for this folder."};
inline constexpr CommandError PROJECT_REQUIRES_COMMIT{
    "PROJECT_REQUIRES_COMMIT", "Create at least one commit in the project repository before adding workspaces."};

inline constexpr CommandError WORKSPACE_DIRECTORY_MISSING{"WORKSPACE_DIRECTORY_MISSING",
                                                          "Choose an existing folder for this workspace."};
inline constexpr CommandError INVALID_WORKSPACE_REQUEST{"INVALID_WORKSPACE_REQUEST", "The workspace request is invalid."};
inline constexpr CommandError TERMINAL_PROFILE_UNAVAILABLE{
    "TERMINAL_PROFILE_UNAVAILABLE", "The selected terminal profile is unavailable on this computer."};
inline constexpr CommandError INITIAL_COMMIT_REQUIRES_CLEAN_TREE{
    "INITIAL_COMMIT_REQUIRES_CLEAN_TREE",
    "Create the initial Git commit only after preserving or committing existing files."};

inline constexpr CommandError INVALID_BRANCH_NAME{"INVALID_BRANCH_NAME", "Choose a valid Git branch name for this workspace."};
inline constexpr CommandError BRANCH_ALREADY_EXISTS{"BRANCH_ALREADY_EXISTS",
                                                    "A branch with this name already exists in the project."};
inline constexpr CommandError WORKSPACE_PATH_EXISTS{"WORKSPACE_PATH_EXISTS",
                                                    "A folder with this workspace name already exists in the project."};
inline constexpr CommandError WORKSPACE_KIND_MISMATCH{"WORKSPACE_KIND_MISMATCH",
                                                      "Reopen this workspace using its original workspace type."};
inline constexpr CommandError WORKSPACE_REOPEN_PATH_MISSING{"WORKSPACE_REOPEN_PATH_MISSING",
                                                            "The existing workspace folder could not be found."};
inline constexpr CommandError WORKSPACE_REOPEN_NOT_REGISTERED{
    "WORKSPACE_REOPEN_NOT_REGISTERED", "The existing folder is not a registered Git worktree for this project."};
inline constexpr CommandError WORKSPACE_REOPEN_REPOSITORY_MISMATCH{
    "WORKSPACE_REOPEN_REPOSITORY_MISMATCH", "The existing folder belongs to a different Git repository."};
inline constexpr CommandError WORKSPACE_REOPEN_BRANCH_MISMATCH{
    "WORKSPACE_REOPEN_BRANCH_MISMATCH", "The existing workspace is on a different branch than requested."};

// Workspace roots answer with the workspace file errors.
inline constexpr CommandError FILE_NOT_FOUND = workspace_file_errors::FILE_NOT_FOUND;
inline constexpr CommandError INVALID_WORKSPACE_PATH = workspace_file_errors::INVALID_WORKSPACE_PATH;
inline constexpr CommandError WORKSPACE_FILE_IO = workspace_file_errors::WORKSPACE_FILE_IO;

}  // namespace qm
