#pragma once
// What the process may hold of the system: open files and heap memory.

#include <cstdint>

namespace qm {

// Raises the soft open-file limit to the hard one; the soft limit in force
// afterwards (unchanged when raising failed).
std::uint64_t raise_open_file_limit();

// The soft open-file limit in force.
std::uint64_t open_file_limit();

// Caps the allocator's arenas. With one arena per thread that ever ran, a
// burst on many threads leaves memory spread over arenas that are never given
// back; a few arenas keep it in heaps that trimming can return.
void limit_allocator_arenas(int arenas);

// Gives free heap pages back to the system (after a burst has ended).
void return_free_memory();

}  // namespace qm
