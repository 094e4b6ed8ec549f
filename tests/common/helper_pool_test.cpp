/*
 * Runs pools of zero, one and three helpers over several counts, recording the calls per index and
 * the threads that made them. The same pool serves each run in turn, and the calling thread takes
 * part in the work.
 */
#include "common/helper_pool.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(HelperPool, CallsEveryIndexOnceInEachRunOnTheSameThreads)
{
    for (std::size_t helpers : {0u, 1u, 3u}) {
        HelperPool pool(helpers);
        EXPECT_EQ(pool.helpers(), helpers);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        for (std::size_t count : {0u, 1u, 7u, 500u}) {
            std::vector<int> calls(count, 0);
            pool.run(count, [&](std::size_t i) {
                // Needs no lock while each index is handed out once, since calls then touch
                // different elements; the set below is shared.
                ++calls[i];
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            });
            EXPECT_EQ(calls, std::vector<int>(count, 1)) << helpers << " helpers, " << count;
        }
        // However many runs, never more threads than the helpers and the caller.
        EXPECT_LE(threads.size(), helpers + 1);

        // Each slot is one thread, the caller's is 0.
        std::vector<std::set<std::thread::id>> by_slot(helpers + 1);
        pool.run(200, [&](std::size_t, std::size_t slot) {
            std::lock_guard lock(mutex);
            ASSERT_LE(slot, helpers);
            by_slot[slot].insert(std::this_thread::get_id());
        });
        for (std::size_t slot = 0; slot <= helpers; ++slot)
            EXPECT_LE(by_slot[slot].size(), 1u) << slot;
        // Slot 0 may stay empty, as the helpers can take all the work before the caller gets an
        // index.
        EXPECT_TRUE(by_slot[0].empty() || *by_slot[0].begin() == std::this_thread::get_id());
    }
}

}  // namespace
}  // namespace qm
