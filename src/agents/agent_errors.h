#pragma once
// The command errors of the agent commands, and the mapping of storage
// errors onto them. The family's generic failure, AGENT_OPERATION_FAILED,
// lives in common/command_error.h.

#include "common/command_error.h"
#include "storage/storage_error.h"

namespace qm {

inline constexpr CommandError AGENT_INVALID_ARGUMENT{"INVALID_ARGUMENT", "The agent request is invalid."};
inline constexpr CommandError AGENT_NOT_FOUND{"NOT_FOUND", "The requested task or agent run no longer exists."};
inline constexpr CommandError AGENT_UNAVAILABLE{"AGENT_UNAVAILABLE",
                                                "A requested coding agent is not installed or compatible."};
inline constexpr CommandError AGENT_INVALID_STATE{"INVALID_STATE",
                                                  "The agent run is not in a valid state for this operation."};
inline constexpr CommandError AGENT_WORKTREE_FAILED{"WORKTREE_FAILED",
                                                    "The isolated agent worktree could not be prepared."};
inline constexpr CommandError AGENT_PROCESS_FAILED{"PROCESS_FAILED", "The coding agent process could not be started."};
inline constexpr CommandError AGENT_STORAGE_BUSY{"STORAGE_BUSY", "Persistent state is busy. Try again."};
inline constexpr CommandError AGENT_STORAGE_FAILED{"STORAGE_FAILED", "Persistent agent state could not be updated."};

// Busy: STORAGE_BUSY; Validation: INVALID_ARGUMENT; anything else:
// STORAGE_FAILED.
inline CommandError command_error_from_storage_error(const StorageError& error)
{
    switch (error.kind()) {
    case StorageError::Kind::Busy: return AGENT_STORAGE_BUSY;
    case StorageError::Kind::Validation: return AGENT_INVALID_ARGUMENT;
    default: return AGENT_STORAGE_FAILED;
    }
}

}  // namespace qm
