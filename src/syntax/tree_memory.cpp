#include "syntax/tree_memory.h"

#include <tree_sitter/api.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace qm {

namespace {

struct Pool;

// Before every block: the pool it came from (none for a block of malloc)
// and the bytes it can hold. 16 bytes, so blocks keep malloc's alignment.
struct alignas(16) Header {
    Pool* pool;
    std::size_t capacity;
};
static_assert(sizeof(Header) == 16);

// A free block's first bytes link it into a free list; its header stays.
struct FreeBlock {
    FreeBlock* next;
};

constexpr std::size_t CHUNK_BYTES = std::size_t(1) << 20;
constexpr std::size_t LARGEST_POOLED = 32 * 1024;
constexpr std::size_t GRANULE = 16;

// Size classes: every 16 bytes up to 128, then four per doubling up to
// 32 KiB, so a block wastes at most a fifth of itself.
constexpr std::size_t CLASS_COUNT = 8 + 4 * 8;

constexpr std::array<std::uint32_t, CLASS_COUNT> make_class_sizes()
{
    std::array<std::uint32_t, CLASS_COUNT> sizes{};
    std::size_t at = 0;
    for (std::uint32_t size = 16; size <= 128; size += 16)
        sizes[at++] = size;
    for (std::uint32_t base = 128; base < LARGEST_POOLED; base *= 2)
        for (std::uint32_t quarter = 1; quarter <= 4; ++quarter)
            sizes[at++] = base + base / 4 * quarter;
    return sizes;
}
constexpr auto CLASS_SIZES = make_class_sizes();
static_assert(CLASS_SIZES.back() == LARGEST_POOLED);

// The class of a size, by its number of 16-byte granules.
constexpr std::array<std::uint8_t, LARGEST_POOLED / GRANULE + 1> make_class_lookup()
{
    std::array<std::uint8_t, LARGEST_POOLED / GRANULE + 1> lookup{};
    std::size_t cls = 0;
    for (std::size_t granules = 0; granules < lookup.size(); ++granules) {
        while (CLASS_SIZES[cls] < granules * GRANULE)
            ++cls;
        lookup[granules] = static_cast<std::uint8_t>(cls);
    }
    return lookup;
}
constexpr auto CLASS_LOOKUP = make_class_lookup();

std::size_t class_of(std::size_t size) { return CLASS_LOOKUP[(size + GRANULE - 1) / GRANULE]; }

std::atomic<std::size_t> reserved_total{0};

struct Pool {
    // Touched only by the thread that owns the pool (or, while no thread
    // owns it, under the registry's lock).
    std::array<FreeBlock*, CLASS_COUNT> free{};
    char* bump = nullptr;
    char* bump_end = nullptr;
    std::vector<void*> chunks;
    // Blocks handed out, less those that came back to the owner.
    std::int64_t handed_out = 0;

    // Blocks other threads freed, waiting for the owner, and their count.
    std::atomic<FreeBlock*> remote{nullptr};
    std::atomic<std::int64_t> remote_freed{0};
    // No thread owns the pool.
    std::atomic<bool> idle{false};

    bool unused() const { return handed_out == remote_freed.load(); }

    // Gives the chunks back; every block must be free.
    void release()
    {
        for (void* chunk : chunks)
            ::munmap(chunk, CHUNK_BYTES);
        reserved_total.fetch_sub(chunks.size() * CHUNK_BYTES);
        chunks.clear();
        free.fill(nullptr);
        bump = bump_end = nullptr;
        remote.store(nullptr);
        remote_freed.store(0);
        handed_out = 0;
    }

    // Takes back what other threads freed.
    void drain_remote()
    {
        FreeBlock* list = remote.exchange(nullptr, std::memory_order_acquire);
        std::int64_t count = 0;
        while (list) {
            FreeBlock* next = list->next;
            auto* header = reinterpret_cast<Header*>(list) - 1;
            auto cls = class_of(header->capacity);
            list->next = free[cls];
            free[cls] = list;
            ++count;
            list = next;
        }
        handed_out -= count;
        remote_freed.fetch_sub(count);
    }

    void* allocate(std::size_t cls)
    {
        FreeBlock* block = free[cls];
        if (!block && remote.load(std::memory_order_relaxed)) {
            drain_remote();
            block = free[cls];
        }
        if (block) {
            free[cls] = block->next;
            ++handed_out;
            return block;
        }
        std::size_t need = sizeof(Header) + CLASS_SIZES[cls];
        if (static_cast<std::size_t>(bump_end - bump) < need) {
            // The rest of the old chunk is left unused: at most one block's
            // size. Chunks are mapped, so a released pool's memory goes back
            // to the system rather than to malloc's arenas.
            void* mapped = ::mmap(nullptr, CHUNK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED)
                return nullptr;
            auto* chunk = static_cast<char*>(mapped);
            try {
                chunks.push_back(chunk);
            } catch (const std::bad_alloc&) {
                ::munmap(chunk, CHUNK_BYTES);
                return nullptr;
            }
            reserved_total.fetch_add(CHUNK_BYTES);
            bump = chunk;
            bump_end = chunk + CHUNK_BYTES;
        }
        auto* header = reinterpret_cast<Header*>(bump);
        bump += need;
        header->pool = this;
        header->capacity = CLASS_SIZES[cls];
        ++handed_out;
        return header + 1;
    }

    void free_own(Header* header)
    {
        auto* block = reinterpret_cast<FreeBlock*>(header + 1);
        auto cls = class_of(header->capacity);
        block->next = free[cls];
        free[cls] = block;
        --handed_out;
    }
};

// Never destroyed: blocks may be freed while the process exits.
struct Registry {
    std::mutex mutex;
    std::vector<Pool*> all;
    std::vector<Pool*> waiting;  // owned by no thread
};

Registry& registry()
{
    static auto* made = new Registry;
    return *made;
}

// Gives the pool back when it is owned by no thread and all its blocks are
// free. Under the registry's lock.
void release_if_unused(Pool& pool)
{
    if (pool.idle.load() && pool.unused())
        pool.release();
}

void free_remote(Pool& pool, Header* header)
{
    auto* block = reinterpret_cast<FreeBlock*>(header + 1);
    block->next = pool.remote.load(std::memory_order_relaxed);
    while (
        !pool.remote.compare_exchange_weak(block->next, block, std::memory_order_release, std::memory_order_relaxed)) {
    }
    // Counted after the block is on the list, so a pool counted as unused
    // holds no block that is still being freed.
    pool.remote_freed.fetch_add(1);
    if (pool.idle.load()) {
        std::lock_guard lock(registry().mutex);
        release_if_unused(pool);
    }
}

thread_local Pool* t_pool = nullptr;
thread_local bool t_ended = false;

// Hands the thread's pool on when the thread ends.
struct PoolOwner {
    Pool* pool = nullptr;
    ~PoolOwner()
    {
        t_ended = true;
        t_pool = nullptr;
        if (!pool)
            return;
        auto& shared = registry();
        std::lock_guard lock(shared.mutex);
        pool->idle.store(true);
        release_if_unused(*pool);
        shared.waiting.push_back(pool);
    }
};
thread_local PoolOwner t_owner;

Pool* adopt_pool()
{
    // A thread past its end (its other thread-local objects still being
    // destroyed) takes its blocks from malloc.
    if (t_ended)
        return nullptr;
    auto& shared = registry();
    Pool* pool = nullptr;
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.waiting.empty()) {
            pool = shared.waiting.back();
            shared.waiting.pop_back();
        } else {
            try {
                shared.all.reserve(shared.all.size() + 1);
                pool = new Pool;
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            shared.all.push_back(pool);
        }
        pool->idle.store(false);
    }
    t_owner.pool = pool;
    t_pool = pool;
    return pool;
}

[[noreturn]] void out_of_memory(std::size_t size)
{
    std::fprintf(stderr, "syntax tree memory: %zu bytes could not be allocated\n", size);
    std::abort();
}

void* allocate_large(std::size_t size)
{
    if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header))
        out_of_memory(size);
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (!header)
        out_of_memory(size);
    header->pool = nullptr;
    header->capacity = size;
    return header + 1;
}

}  // namespace

void* tree_memory_malloc(std::size_t size)
{
    if (size <= LARGEST_POOLED) {
        Pool* pool = t_pool ? t_pool : adopt_pool();
        if (pool)
            if (void* block = pool->allocate(class_of(size)))
                return block;
    }
    return allocate_large(size);
}

void* tree_memory_calloc(std::size_t count, std::size_t size)
{
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size)
        out_of_memory(std::numeric_limits<std::size_t>::max());
    void* block = tree_memory_malloc(count * size);
    std::memset(block, 0, count * size);
    return block;
}

void* tree_memory_realloc(void* block, std::size_t size)
{
    if (!block)
        return tree_memory_malloc(size);
    auto* header = static_cast<Header*>(block) - 1;
    if (!header->pool && size > LARGEST_POOLED) {
        if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header))
            out_of_memory(size);
        auto* moved = static_cast<Header*>(std::realloc(header, sizeof(Header) + size));
        if (!moved)
            out_of_memory(size);
        moved->capacity = size;
        return moved + 1;
    }
    if (header->pool && size <= header->capacity)
        return block;
    void* moved = tree_memory_malloc(size);
    std::memcpy(moved, block, std::min(size, header->capacity));
    tree_memory_free(block);
    return moved;
}

void tree_memory_free(void* block)
{
    if (!block)
        return;
    auto* header = static_cast<Header*>(block) - 1;
    Pool* pool = header->pool;
    if (!pool)
        std::free(header);
    else if (pool == t_pool)
        pool->free_own(header);
    else
        free_remote(*pool, header);
}

std::size_t tree_memory_thread_reserved() { return t_pool ? t_pool->chunks.size() * CHUNK_BYTES : 0; }

bool tree_memory_release_thread_pool()
{
    if (!t_pool)
        return false;
    t_pool->drain_remote();
    if (!t_pool->unused())
        return false;
    t_pool->release();
    return true;
}

TreeMemoryUse tree_memory_use()
{
    auto& shared = registry();
    std::lock_guard lock(shared.mutex);
    return {shared.all.size(), reserved_total.load()};
}

void install_tree_memory()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ts_set_allocator(tree_memory_malloc, tree_memory_calloc, tree_memory_realloc, tree_memory_free);
    });
}

}  // namespace qm
