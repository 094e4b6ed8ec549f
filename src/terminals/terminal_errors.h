#pragma once
// The errors of the terminal commands.

#include "common/command_error.h"

namespace qm {

// clang-format off
#define QM_TERMINAL_ERRORS(X)                                                                                         \
    X(terminal, INVALID_TERMINAL_REQUEST, "INVALID_TERMINAL_REQUEST", "The terminal request is invalid.")             \
    X(terminal, TERMINAL_NOT_FOUND, "TERMINAL_NOT_FOUND", "That terminal session no longer exists.")                  \
    /* The agent's program would refuse the launch, or is another program. */                                         \
    X(terminal, AGENT_FULL_ACCESS_AS_ROOT, "AGENT_UNAVAILABLE",                                                       \
      "Claude Code refuses full access (--dangerously-skip-permissions) when it runs as root or through sudo. Start " \
      "Quillmarrow as a regular user, or choose another permission mode for this terminal.")                          \
    X(terminal, AGENT_PROGRAM_NOT_RECOGNISED, "AGENT_UNAVAILABLE",                                                    \
      "The program found under this agent's name is a different program: its help lacks the agent's options. Install " \
      "the agent's own command-line program, or put it first on PATH.")
// clang-format on

QM_TERMINAL_ERRORS(QM_DEFINE_COMMAND_ERROR)

}  // namespace qm
