#pragma once
// The command errors of the terminals.

#include "common/command_error.h"

namespace qm {

inline constexpr CommandError INVALID_TERMINAL_REQUEST{"INVALID_TERMINAL_REQUEST", "The terminal request is invalid."};
inline constexpr CommandError TERMINAL_NOT_FOUND{"TERMINAL_NOT_FOUND", "That terminal session no longer exists."};
// The agent's program would refuse the launch, or is another program.
inline constexpr CommandError AGENT_FULL_ACCESS_AS_ROOT{
    "AGENT_UNAVAILABLE",
    "Claude Code refuses full access (--dangerously-skip-permissions) when it runs as root or through sudo. Start "
    "Quillmarrow as a regular user, or choose another permission mode for this terminal."};
inline constexpr CommandError AGENT_PROGRAM_NOT_RECOGNISED{
    "AGENT_UNAVAILABLE",
    "The program found under this agent's name is a different program: its help lacks the agent's options. Install "
    "the agent's own command-line program, or put it first on PATH."};
// TERMINAL_OPERATION_FAILED is the command family's generic failure and lives
// in common/command_error.h.

}  // namespace qm
