/*
 * Tests that NamedThread passes a shortened name to the system and that its two joins differ: join
 * waits for the end, join_for gives up at a deadline.
 */
#include "common/named_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

namespace qm {
namespace {

TEST(NamedThread, CarriesItsNameCutToFifteenBytes)
{
    std::promise<std::string> seen;
    // Linux allows 16 bytes for a thread name including the terminating null, so 15 characters
    // remain.
    auto thread = NamedThread::start("qm-worker-a-long-work-item", [&seen] {
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        seen.set_value(name);
    });
    ASSERT_TRUE(thread);
    EXPECT_EQ(seen.get_future().get(), "qm-worker-a-lon");
    thread->join();
}

TEST(NamedThread, JoinWaitsForTheEndAndADeadlineLetsAStuckThreadRunOn)
{
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Owned jointly with the thread, which may still be running after join_for has given up.
    auto release = std::make_shared<std::promise<void>>();
    auto held = NamedThread::start("qm-held", [finished, gate = release->get_future().share()] {
        gate.wait();
        finished->store(true);
    });
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->join_for(std::chrono::milliseconds(20)));
    EXPECT_FALSE(finished->load());
    release->set_value();

    auto done = std::make_shared<std::atomic<bool>>(false);
    auto quick = NamedThread::start("qm-quick", [done] { done->store(true); });
    ASSERT_TRUE(quick);
    quick->join();
    EXPECT_TRUE(done->load());
    // Joining again must return quietly.
    quick->join();
    EXPECT_TRUE(quick->join_for(std::chrono::milliseconds(0))) << "nothing left to join";
}

}  // namespace
}  // namespace qm
