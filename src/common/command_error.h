#pragma once
// The two error records that commands answer with.
//
// CommandError carries two constant texts, so it costs nothing to build or
// copy; every (code, message) pair is named once, in the table below.
// DesktopShellError is the record of the desktop shell commands: a camelCase
// code and an owned message.

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

namespace qm {

struct CommandError {
    const char* code;
    const char* message;

    friend bool operator==(const CommandError& a, const CommandError& b)
    {
        return std::string_view(a.code) == b.code && std::string_view(a.message) == b.message;
    }
};

// {"code": …, "message": …}, in this order and nothing else.
boost::json::value serialize_command_error(const CommandError& error);

// Logs the cause that the error's sentence leaves out, and gives the error:
// `return tl::unexpected(refusal(INVALID_GIT_INPUT_ERROR, "commit", "nothing is staged"));`
CommandError refusal(const CommandError& error, std::string_view where, std::string_view cause);

struct DesktopShellError {
    const char* code;
    std::string message;
};

DesktopShellError new_desktop_shell_error(const char* code, std::string_view message);
boost::json::value serialize_desktop_shell_error(DesktopShellError error);

namespace desktop_shell_codes {
inline constexpr const char* OS_OPERATION_FAILED = "osOperationFailed";
inline constexpr const char* PATH_UNAVAILABLE = "pathUnavailable";
inline constexpr const char* INVALID_ARGUMENT = "invalidArgument";
inline constexpr const char* UNSUPPORTED_NAVIGATION = "unsupportedNavigation";
inline constexpr const char* UNSAFE_URL = "unsafeUrl";
inline constexpr const char* SCALE_OUT_OF_BOUNDS = "scaleOutOfBounds";
}  // namespace desktop_shell_codes

inline constexpr const char* DESKTOP_OPERATION_FAILED_MESSAGE =
    "The requested desktop operation could not be completed.";
inline constexpr const char* PATH_UNAVAILABLE_MESSAGE = "The selected path is unavailable.";

// Every command error in one table: the name code uses, the family of
// commands that answers it, the wire code and the text. A code may carry
// different texts in different families (AGENT_UNAVAILABLE for the agent
// commands and for threads), never two texts under one name. Areas map their
// own errors onto these names at their boundary.
enum class CommandErrorFamily { desktop, git, workspace, terminal, agent, thread, integration, update };

// What every store says when a write failed for want of disk space: the one
// failure that the user can mend and must be told about.
inline constexpr const char* DISK_FULL_MESSAGE =
    "No space is left on the disk that holds Quillmarrow's data. Free some space, then try again.";
// What the start's check and every store failure from a damaged database
// say instead of the family's sentence: no retry mends it.
inline constexpr const char* STORE_DAMAGED_MESSAGE =
    "Quillmarrow's stored data is damaged. Quit Quillmarrow and keep a copy of quillmarrow.sqlite from its data "
    "folder; then recover it with sqlite3's .recover command, or move it aside to start with an empty store.";

// clang-format off
#define QM_COMMAND_ERRORS(X)                                                                                          \
    /* The generic failure of each family, when a command's blocking work ends abnormally. */                         \
    X(desktop, INTERNAL_ERROR, "INTERNAL", "The desktop operation could not be completed.")                           \
    X(desktop, FILE_OPERATION_FAILED, "FILE_OPERATION_FAILED", "The desktop file operation could not be completed.")  \
    X(desktop, DESKTOP_PATH_OUTSIDE_ROOT, "INVALID_WORKSPACE_PATH",                                                   \
      "The requested path must stay inside the selected root.")                                                       \
    X(desktop, DESKTOP_PATH_ESCAPE, "WORKSPACE_PATH_ESCAPE", "The selected path is outside the allowed workspace.")   \
    X(terminal, TERMINAL_OPERATION_FAILED, "TERMINAL_OPERATION_FAILED", "The terminal operation could not be completed.") \
    X(agent, AGENT_OPERATION_FAILED, "OPERATION_FAILED", "The agent operation could not be completed.")               \
    X(integration, INTEGRATION_OPERATION_FAILED, "OPERATION_FAILED", "The integration operation could not be completed.") \
    X(thread, THREAD_RUNTIME_FAILED, "THREAD_RUNTIME_FAILED", "The workspace thread runtime could not be started.")   \
                                                                                                                      \
    X(desktop, INVALID_DESKTOP_REQUEST, "INVALID_ARGUMENT", "The desktop request is invalid.")                         \
    X(desktop, DESKTOP_FILE_INVALID_ARGUMENT, "INVALID_ARGUMENT", "The desktop file request is invalid.")             \
    X(desktop, DESKTOP_PATH_UNAVAILABLE, "PATH_UNAVAILABLE", "The selected path is unavailable.")                      \
    X(desktop, DESKTOP_PAYLOAD_TOO_LARGE, "PAYLOAD_TOO_LARGE", "The requested payload exceeds the desktop size limit.") \
    X(integration, INTEGRATION_INVALID_ARGUMENT, "INVALID_ARGUMENT", "The integration request is invalid.")           \
    X(integration, FEEDBACK_NOT_CONFIGURED, "FEEDBACK_NOT_CONFIGURED", "Feedback delivery is not configured.")        \
    X(integration, FEEDBACK_NETWORK, "FEEDBACK_NETWORK", "Quillmarrow could not reach the feedback service.")         \
    X(integration, FEEDBACK_FAILED, "FEEDBACK_FAILED", "Quillmarrow could not send this feedback. Please try again.") \
    X(git, NOT_GIT_REPOSITORY_ERROR, "NOT_GIT_REPOSITORY", "The Git operation could not be completed.")            \
    X(git, INVALID_GIT_INPUT_ERROR, "INVALID_GIT_INPUT", "The Git operation could not be completed.")              \
    X(git, GIT_COMMAND_FAILED_ERROR, "GIT_COMMAND_FAILED", "The Git operation could not be completed.")            \
    X(git, GIT_OPERATION_FAILED_ERROR, "GIT_OPERATION_FAILED", "The Git workspace operation could not be completed.") \
                                                                                                                      \
    X(workspace, WORKSPACE_NOT_FOUND, "WORKSPACE_NOT_FOUND", "The selected workspace no longer exists.")              \
    X(workspace, INVALID_WORKSPACE_PATH, "INVALID_WORKSPACE_PATH",                                                    \
      "Workspace file paths must stay inside the selected workspace.")                                                \
    X(workspace, WORKSPACE_FILE_IO, "WORKSPACE_FILE_IO", "The workspace file operation could not be completed.")      \
    X(workspace, WORKSPACE_FILE_STALE, "WORKSPACE_FILE_STALE", "This file changed on disk after it was opened.")      \
    X(workspace, FILE_NOT_FOUND, "FILE_NOT_FOUND", "The requested workspace file was not found.")                     \
    X(workspace, WORKSPACE_PATH_ESCAPE, "WORKSPACE_PATH_ESCAPE",                                                      \
      "Linked files outside the workspace cannot be opened.")                                                         \
    X(workspace, WORKSPACE_FILE_NOT_REGULAR, "WORKSPACE_FILE_NOT_REGULAR",                                            \
      "Only regular files can be opened in the editor.")                                                              \
    X(workspace, WORKSPACE_FILE_TOO_LARGE, "WORKSPACE_FILE_TOO_LARGE", "This file is too large to open.")             \
    X(workspace, STORAGE_DATA_INVALID, "STORAGE_DATA_INVALID", "Stored workspace data is invalid.")                   \
    X(workspace, WORKSPACE_STORAGE_BUSY, "STORAGE_BUSY", "Persistent workspace storage could not be updated.")        \
    X(workspace, WORKSPACE_STORAGE_INVALID, "INVALID_ARGUMENT", "Persistent workspace storage could not be updated.") \
    X(workspace, WORKSPACE_STORAGE_FAILED, "STORAGE_FAILED", "Persistent workspace storage could not be updated.")    \
    X(workspace, WORKSPACE_DISK_FULL, "STORAGE_FAILED", DISK_FULL_MESSAGE)                                            \
    X(workspace, WORKSPACE_STORE_DAMAGED, "STORAGE_FAILED", STORE_DAMAGED_MESSAGE)                                    \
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
      "The existing workspace is on a different branch than requested.")                                              \
                                                                                                                      \
    X(terminal, INVALID_TERMINAL_REQUEST, "INVALID_TERMINAL_REQUEST", "The terminal request is invalid.")             \
    X(terminal, TERMINAL_NOT_FOUND, "TERMINAL_NOT_FOUND", "That terminal session no longer exists.")                  \
    /* The agent's program would refuse the launch, or is another program. */                                         \
    X(terminal, AGENT_FULL_ACCESS_AS_ROOT, "AGENT_UNAVAILABLE",                                                       \
      "Claude Code refuses full access (--dangerously-skip-permissions) when it runs as root or through sudo. Start " \
      "Quillmarrow as a regular user, or choose another permission mode for this terminal.")                         \
    X(terminal, AGENT_PROGRAM_NOT_RECOGNISED, "AGENT_UNAVAILABLE",                                                    \
      "The program found under this agent's name is a different program: its help lacks the agent's options. Install " \
      "the agent's own command-line program, or put it first on PATH.")                                               \
                                                                                                                      \
    X(agent, AGENT_INVALID_ARGUMENT, "INVALID_ARGUMENT", "The agent request is invalid.")                             \
    X(agent, AGENT_NOT_FOUND, "NOT_FOUND", "The requested task or agent run no longer exists.")                       \
    X(agent, AGENT_UNAVAILABLE, "AGENT_UNAVAILABLE", "A requested coding agent is not installed or compatible.")      \
    X(agent, AGENT_INVALID_STATE, "INVALID_STATE", "The agent run is not in a valid state for this operation.")       \
    X(agent, AGENT_WORKTREE_FAILED, "WORKTREE_FAILED", "The isolated agent worktree could not be prepared.")          \
    X(agent, AGENT_PROCESS_FAILED, "PROCESS_FAILED", "The coding agent process could not be started.")                \
    X(agent, AGENT_STORAGE_BUSY, "STORAGE_BUSY", "Persistent state is busy. Try again.")                              \
    X(agent, AGENT_STORAGE_FAILED, "STORAGE_FAILED", "Persistent agent state could not be updated.")                  \
    X(agent, AGENT_DISK_FULL, "STORAGE_FAILED", DISK_FULL_MESSAGE)                                                    \
    X(agent, AGENT_STORE_DAMAGED, "STORAGE_FAILED", STORE_DAMAGED_MESSAGE)                                            \
    X(agent, VERIFICATION_REQUIRED, "VERIFICATION_REQUIRED", "Current passing Foundry evidence is required before apply.") \
    X(agent, MANUAL_REVIEW_REQUIRED, "MANUAL_REVIEW_REQUIRED",                                                        \
      "Dependency preparation requires environment or lockfile review.")                                              \
    X(agent, NO_PROJECT_FILES_ERROR, "NO_FOUNDRY_CHECKS", "No supported project checks were discovered in this worktree.") \
    X(agent, NO_VERIFICATION_CHECKS_ERROR, "NO_FOUNDRY_CHECKS", "No supported Foundry checks were discovered in this worktree.") \
                                                                                                                      \
    X(thread, THREAD_INVALID_ARGUMENT, "INVALID_ARGUMENT", "The workspace thread request is invalid.")                \
    X(thread, THREAD_NOT_FOUND, "NOT_FOUND", "The requested workspace thread no longer exists.")                      \
    X(thread, THREAD_INVALID_STATE, "INVALID_STATE", "The workspace thread is not in a valid state for this operation.") \
    X(thread, THREAD_STORAGE_BUSY, "STORAGE_BUSY", "Persistent state is busy. Try again.")                            \
    X(thread, THREAD_STORAGE_FAILED, "STORAGE_FAILED", "Persistent workspace thread state could not be updated.")     \
    X(thread, THREAD_DISK_FULL, "STORAGE_FAILED", DISK_FULL_MESSAGE)                                                  \
    X(thread, THREAD_STORE_DAMAGED, "STORAGE_FAILED", STORE_DAMAGED_MESSAGE)                                          \
    X(thread, THREAD_STORAGE_DATA_INVALID, "STORAGE_DATA_INVALID", "Stored workspace data is invalid.")               \
    X(thread, THREAD_BUSY, "THREAD_BUSY", "Wait for the active thread turn to finish or stop it first.")              \
    X(thread, GIT_REQUIRED, "GIT_REQUIRED", "Threads require a Git workspace with at least one commit.")              \
    X(thread, WORKTREE_FAILED, "WORKTREE_FAILED", "The isolated thread worktree could not be prepared.")              \
    X(thread, THREAD_AGENT_UNAVAILABLE, "AGENT_UNAVAILABLE",                                                          \
      "The selected agent is not installed as a directly executable application.")                                   \
    X(thread, THREAD_CAPABILITIES_TOO_LARGE, "THREAD_CAPABILITIES_TOO_LARGE",                                         \
      "The thread message and selected skills are too large to launch together. Shorten the message or select fewer " \
      "skills.")                                                                                                      \
    X(thread, THREAD_FILE_FAILED, "THREAD_FILE_FAILED", "The isolated thread file could not be opened or saved.")     \
    X(thread, THREAD_FILE_MISSING, "THREAD_FILE_MISSING",                                                             \
      "This file is not in the selected chat's starting snapshot. Start a new chat to include the current saved "     \
      "workspace files. Git-ignored files are not copied into chat worktrees.")                                       \
    X(thread, EDITOR_READ_ONLY_UNSUPPORTED, "EDITOR_READ_ONLY_UNSUPPORTED",                                           \
      "This agent does not expose a native read-only mode for editor actions.")                                       \
    X(thread, EDITOR_CONTEXT_STALE, "EDITOR_CONTEXT_STALE",                                                           \
      "The editor file changed before this action was submitted. Reopen it and try again.")                           \
    X(thread, COMMENT_CONFLICT, "COMMENT_CONFLICT", "The comment changed elsewhere. Reload it and try again.")        \
    X(thread, THREAD_ALREADY_APPLIED, "THREAD_ALREADY_APPLIED",                                                       \
      "This thread has no new changes to apply yet. Continue the conversation first.")                                \
    X(thread, THREAD_REVIEW_FAILED, "THREAD_REVIEW_FAILED", "The isolated thread changes could not be reviewed.")     \
    X(thread, NO_THREAD_CHANGES, "NO_THREAD_CHANGES", "This thread has no changes ready to apply.")                   \
    X(thread, THREAD_APPLY_FAILED, "THREAD_APPLY_FAILED", "The isolated thread changes could not be applied.")        \
    X(thread, UNDO_IN_PROGRESS, "UNDO_IN_PROGRESS", "Another undo is already being applied. Try again shortly.")      \
    X(thread, THREAD_PREVIEW_FAILED, "THREAD_PREVIEW_FAILED",                                                         \
      "The workspace thread preview operation could not be completed.")                                                \
                                                                                                                      \
    X(update, UPDATE_INVALID_ARGUMENT, "INVALID_ARGUMENT", "The desktop update request is invalid.")                  \
    X(update, UPDATE_CHECK_FAILED, "UPDATE_CHECK_FAILED", "Quillmarrow could not check for updates.")                 \
    X(update, UPDATE_NOT_AVAILABLE, "UPDATE_NOT_AVAILABLE", "The requested Quillmarrow update is no longer available.") \
    X(update, UPDATE_INSTALL_FAILED, "UPDATE_INSTALL_FAILED", "Quillmarrow could not download or install the update.")
// clang-format on

#define QM_DEFINE_COMMAND_ERROR(family, name, code, text) inline constexpr CommandError name{code, text};
QM_COMMAND_ERRORS(QM_DEFINE_COMMAND_ERROR)
#undef QM_DEFINE_COMMAND_ERROR

struct CommandErrorRow {
    CommandErrorFamily family;
    std::string_view name;
    CommandError error;
};

#define QM_COMMAND_ERROR_ROW(family, name, code, text) CommandErrorRow{CommandErrorFamily::family, #name, name},
inline constexpr CommandErrorRow COMMAND_ERROR_TABLE[] = {QM_COMMAND_ERRORS(QM_COMMAND_ERROR_ROW)};
#undef QM_COMMAND_ERROR_ROW

}  // namespace qm
