#pragma once
// The errors of the git commands.

#include "common/command_error.h"

namespace qm {

// What a git write that failed for want of disk space answers, whichever
// family's command ran it: the one cause the user can mend.
inline constexpr const char* GIT_DISK_FULL_MESSAGE =
    "No space is left on the disk that Git writes to. Free some space, then try again.";

// clang-format off
#define QM_GIT_ERRORS(X)                                                                                              \
    X(git, NOT_GIT_REPOSITORY_ERROR, "NOT_GIT_REPOSITORY", "The Git operation could not be completed.")               \
    X(git, INVALID_GIT_INPUT_ERROR, "INVALID_GIT_INPUT", "The Git operation could not be completed.")                 \
    X(git, GIT_COMMAND_FAILED_ERROR, "GIT_COMMAND_FAILED", "The Git operation could not be completed.")               \
    X(git, GIT_OPERATION_FAILED_ERROR, "GIT_OPERATION_FAILED", "The Git workspace operation could not be completed.") \
    X(git, GIT_COMMAND_DISK_FULL, "GIT_COMMAND_FAILED", GIT_DISK_FULL_MESSAGE)                                        \
    X(git, GIT_OPERATION_DISK_FULL, "GIT_OPERATION_FAILED", GIT_DISK_FULL_MESSAGE)                                    \
    X(agent, AGENT_OPERATION_DISK_FULL, "OPERATION_FAILED", GIT_DISK_FULL_MESSAGE)
// clang-format on

QM_GIT_ERRORS(QM_DEFINE_COMMAND_ERROR)

}  // namespace qm
