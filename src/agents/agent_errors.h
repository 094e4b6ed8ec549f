#pragma once
// The errors of the commands of tasks, agent runs, their review and teams.

#include "common/command_error.h"

namespace qm {

// clang-format off
#define QM_AGENT_ERRORS(X)                                                                                            \
    X(agent, AGENT_NOT_FOUND, "NOT_FOUND", "The requested task or agent run no longer exists.")                       \
    X(agent, AGENT_UNAVAILABLE, "AGENT_UNAVAILABLE", "A requested coding agent is not installed or compatible.")      \
    X(agent, AGENT_INVALID_STATE, "INVALID_STATE", "The agent run is not in a valid state for this operation.")       \
    X(agent, AGENT_WORKTREE_FAILED, "WORKTREE_FAILED", "The isolated agent worktree could not be prepared.")          \
    X(agent, AGENT_PROCESS_FAILED, "PROCESS_FAILED", "The coding agent process could not be started.")                \
    X(agent, VERIFICATION_REQUIRED, "VERIFICATION_REQUIRED", "Current passing Foundry evidence is required before apply.") \
    X(agent, MANUAL_REVIEW_REQUIRED, "MANUAL_REVIEW_REQUIRED",                                                        \
      "Dependency preparation requires environment or lockfile review.")                                              \
    X(agent, NO_PROJECT_FILES_ERROR, "NO_FOUNDRY_CHECKS", "No supported project checks were discovered in this worktree.") \
    X(agent, NO_VERIFICATION_CHECKS_ERROR, "NO_FOUNDRY_CHECKS", "No supported Foundry checks were discovered in this worktree.")
// clang-format on

QM_AGENT_ERRORS(QM_DEFINE_COMMAND_ERROR)

}  // namespace qm
