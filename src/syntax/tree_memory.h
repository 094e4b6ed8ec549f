#pragma once
// The memory of parsers and syntax trees. tree-sitter makes and frees a
// great many small blocks per parse; with the application's allocator held
// to two arenas, the threads that parse at once queue for the arenas' locks.
// Here each thread that parses takes small blocks from a pool of its own,
// without locks. A block freed by another thread goes back to its pool
// through a lock-free list; a thread that ends hands its pool on to the next
// thread that needs one, and a pool whose blocks are all free again once its
// thread has ended gives its memory back. Large blocks come from malloc.

#include <cstddef>

namespace qm {

// Makes tree-sitter allocate through the pools. The allocator is the whole
// process's: this must run before the first tree-sitter object exists (the
// symbol extraction calls it before its first parser); later calls do
// nothing.
void install_tree_memory();

// The allocation functions themselves (what tree-sitter is given); the
// tests call them directly. A block may be freed or resized on any thread.
void* tree_memory_malloc(std::size_t size);
void* tree_memory_calloc(std::size_t count, std::size_t size);
void* tree_memory_realloc(void* block, std::size_t size);
void tree_memory_free(void* block);

// What the calling thread's pool holds, and giving it back when none of
// its blocks is in use (a long-lived thread after parsing a large file).
std::size_t tree_memory_thread_reserved();
bool tree_memory_release_thread_pool();

struct TreeMemoryUse {
    std::size_t pools = 0;           // pools made so far (each in use or waiting for a thread)
    std::size_t reserved_bytes = 0;  // memory the pools hold, blocks in use or free
};
TreeMemoryUse tree_memory_use();

}  // namespace qm
