#pragma once
// The errors of the workspace thread commands and the file comments.

#include "common/command_error.h"
#include "git/git_errors.h"

namespace qm {

// clang-format off
#define QM_THREAD_ERRORS(X)                                                                                           \
    X(thread, THREAD_NOT_FOUND, "NOT_FOUND", "The requested workspace thread no longer exists.")                      \
    X(thread, THREAD_INVALID_STATE, "INVALID_STATE", "The workspace thread is not in a valid state for this operation.") \
    X(thread, THREAD_STORAGE_DATA_INVALID, "STORAGE_DATA_INVALID", "Stored workspace data is invalid.")               \
    X(thread, THREAD_BUSY, "THREAD_BUSY", "Wait for the active thread turn to finish or stop it first.")              \
    X(thread, GIT_REQUIRED, "GIT_REQUIRED", "Threads require a Git workspace with at least one commit.")              \
    X(thread, WORKTREE_FAILED, "WORKTREE_FAILED", "The isolated thread worktree could not be prepared.")              \
    X(thread, WORKTREE_DISK_FULL, "WORKTREE_FAILED", GIT_DISK_FULL_MESSAGE)                                           \
    X(thread, THREAD_AGENT_UNAVAILABLE, "AGENT_UNAVAILABLE",                                                          \
      "The selected agent is not installed as a directly executable application.")                                    \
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
    X(thread, THREAD_APPLY_DISK_FULL, "THREAD_APPLY_FAILED", GIT_DISK_FULL_MESSAGE)                                   \
    X(thread, UNDO_IN_PROGRESS, "UNDO_IN_PROGRESS", "Another undo is already being applied. Try again shortly.")      \
    X(thread, THREAD_PREVIEW_FAILED, "THREAD_PREVIEW_FAILED",                                                         \
      "The workspace thread preview operation could not be completed.")
// clang-format on

QM_THREAD_ERRORS(QM_DEFINE_COMMAND_ERROR)

}  // namespace qm
