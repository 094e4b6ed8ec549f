#include "syntax/tree_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

void fill(void* block, std::size_t size, std::uint8_t seed)
{
    auto* bytes = static_cast<std::uint8_t*>(block);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i);
}

bool holds(const void* block, std::size_t size, std::uint8_t seed)
{
    auto* bytes = static_cast<const std::uint8_t*>(block);
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] != static_cast<std::uint8_t>(seed + i))
            return false;
    return true;
}

TEST(TreeMemory, BlocksKeepTheirBytesThroughResizes)
{
    struct Case {
        std::size_t from;
        std::size_t to;
    };
    // Within a class, across classes, from pooled sizes to malloc's and back.
    const Case cases[] = {{0, 1},       {1, 16},        {16, 17},        {100, 40},    {127, 129},
                          {1000, 5000}, {32768, 32769}, {40000, 100000}, {100000, 64}, {5, 0}};
    for (const auto& c : cases) {
        void* block = tree_memory_malloc(c.from);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
        fill(block, c.from, 7);
        block = tree_memory_realloc(block, c.to);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(holds(block, std::min(c.from, c.to), 7)) << c.from << " -> " << c.to;
        fill(block, c.to, 9);
        tree_memory_free(block);
    }
    auto* zeroed = static_cast<unsigned char*>(tree_memory_calloc(300, 3));
    // A reused block comes back zeroed too.
    std::memset(zeroed, 0xAB, 900);
    tree_memory_free(zeroed);
    zeroed = static_cast<unsigned char*>(tree_memory_calloc(900, 1));
    for (std::size_t i = 0; i < 900; ++i)
        ASSERT_EQ(zeroed[i], 0) << i;
    tree_memory_free(zeroed);
    tree_memory_free(nullptr);
    EXPECT_EQ(tree_memory_realloc(nullptr, 0) != nullptr, true);
}

// Threads make blocks, other threads free them, the threads end: their
// pools' memory is given back once the last block is free.
TEST(TreeMemory, BlocksFreedOnOtherThreadsAndEndedThreadsReturnTheirMemory)
{
    auto before = tree_memory_use().reserved_bytes;
    constexpr int THREADS = 4;
    constexpr int BLOCKS = 20000;
    std::mutex mutex;
    std::vector<std::pair<void*, std::uint8_t>> handed;
    std::vector<std::thread> makers;
    for (int t = 0; t < THREADS; ++t)
        makers.emplace_back([&, t] {
            std::vector<std::pair<void*, std::uint8_t>> mine;
            for (int i = 0; i < BLOCKS; ++i) {
                auto size = static_cast<std::size_t>(16 + (i * 37) % 3000);
                auto seed = static_cast<std::uint8_t>(t * 31 + i);
                void* block = tree_memory_malloc(size);
                fill(block, 16, seed);
                mine.emplace_back(block, seed);
            }
            // Half freed here, half by another thread after this one ended.
            for (int i = 0; i < BLOCKS; i += 2)
                tree_memory_free(mine[static_cast<std::size_t>(i)].first);
            std::lock_guard lock(mutex);
            for (int i = 1; i < BLOCKS; i += 2)
                handed.push_back(mine[static_cast<std::size_t>(i)]);
        });
    for (auto& maker : makers)
        maker.join();
    EXPECT_GT(tree_memory_use().reserved_bytes, before);
    std::thread freer([&] {
        for (auto& [block, seed] : handed) {
            EXPECT_TRUE(holds(block, 16, seed));
            tree_memory_free(block);
        }
    });
    freer.join();
    EXPECT_EQ(tree_memory_use().reserved_bytes, before);

    // A later thread takes a waiting pool rather than making another.
    auto pools = tree_memory_use().pools;
    std::thread([] { tree_memory_free(tree_memory_malloc(64)); }).join();
    EXPECT_EQ(tree_memory_use().pools, pools);
}

TEST(TreeMemory, ALongLivedThreadGivesItsPoolBackWhenNothingIsInUse)
{
    std::thread([] {
        std::vector<void*> blocks;
        for (int i = 0; i < 5000; ++i)
            blocks.push_back(tree_memory_malloc(1024));
        EXPECT_GE(tree_memory_thread_reserved(), 5000u * 1024u);
        EXPECT_FALSE(tree_memory_release_thread_pool());
        std::thread other([&] {
            for (void* block : blocks)
                tree_memory_free(block);
        });
        other.join();
        EXPECT_TRUE(tree_memory_release_thread_pool());
        EXPECT_EQ(tree_memory_thread_reserved(), 0u);
        // And it still allocates afterwards.
        void* again = tree_memory_malloc(48);
        fill(again, 48, 3);
        EXPECT_TRUE(holds(again, 48, 3));
        tree_memory_free(again);
    }).join();
}

}  // namespace
}  // namespace qm
