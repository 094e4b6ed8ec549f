/*
 * Writes the message to stderr, flushes it, then aborts the process.
 */
#include "process/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace qm {

void fatal_error(const char* message)
{
    std::fprintf(stderr, "fatal: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace qm
