#pragma once
// The command errors of the terminals.

#include "common/command_error.h"

namespace qm {

inline constexpr CommandError INVALID_TERMINAL_REQUEST{"INVALID_TERMINAL_REQUEST", "The terminal request is invalid."};
inline constexpr CommandError TERMINAL_NOT_FOUND{"TERMINAL_NOT_FOUND", "That terminal session no longer exists."};
// TERMINAL_OPERATION_FAILED is the command family's generic failure and lives
// in common/command_error.h.

}  // namespace qm
