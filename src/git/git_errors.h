#pragma once
// The errors of the git commands.

#include "common/command_error.h"

namespace qm {

// clang-format off
#define QM_GIT_ERRORS(X)                                                                                              \
    X(git, NOT_GIT_REPOSITORY_ERROR, "NOT_GIT_REPOSITORY", "The Git operation could not be completed.")               \
    X(git, INVALID_GIT_INPUT_ERROR, "INVALID_GIT_INPUT", "The Git operation could not be completed.")                 \
    X(git, GIT_COMMAND_FAILED_ERROR, "GIT_COMMAND_FAILED", "The Git operation could not be completed.")               \
    X(git, GIT_OPERATION_FAILED_ERROR, "GIT_OPERATION_FAILED", "The Git workspace operation could not be completed.")
// clang-format on

QM_GIT_ERRORS(QM_DEFINE_COMMAND_ERROR)

}  // namespace qm
