#pragma once
// The end of the process for states that can no longer be trusted (a lock
// whose holder failed half-way). Prints `message` and aborts.

namespace qm {

[[noreturn]] void fatal_error(const char* message);

}  // namespace qm
