/*
 * Fills and drains small queues to pin down what try_push and pop_for report when the queue is
 * full, empty or closed. Items queued before a close can still be popped, while later pushes are
 * refused.
 */
#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, RefusesBeyondItsCapacityAndKeepsTheItem)
{
    BoundedQueue<std::string> queue(2);
    std::string a = "a", b = "b", c = "c";
    EXPECT_TRUE(queue.try_push(a));
    EXPECT_TRUE(queue.try_push(b));
    EXPECT_FALSE(queue.try_push(c));
    EXPECT_EQ(c, "c");
    EXPECT_EQ(queue.pop_for(0ms), "a");
    EXPECT_TRUE(queue.try_push(c));
    EXPECT_EQ(queue.pop_for(0ms), "b");
    EXPECT_EQ(queue.pop_for(0ms), "c");
    EXPECT_EQ(queue.pop_for(1ms), std::nullopt);
    EXPECT_FALSE(queue.closed());
}

TEST(BoundedQueue, ClosingWakesTheWaiterAndLeavesQueuedItems)
{
    BoundedQueue<int> queue(4);
    int one = 1;
    queue.try_push(one);
    queue.close();
    int two = 2;
    EXPECT_FALSE(queue.try_push(two));
    EXPECT_EQ(queue.pop_for(0ms), 1);
    EXPECT_EQ(queue.pop_for(1ms), std::nullopt);
    EXPECT_TRUE(queue.closed());

    BoundedQueue<int> waiting(1);
    // Either thread may run first: a close before pop_for starts has to give the same empty result
    // as one that arrives during the wait.
    std::thread closer([&] { waiting.close(); });
    // Woken by the close long before the minute passes.
    EXPECT_EQ(waiting.pop_for(60s), std::nullopt);
    closer.join();
}

}  // namespace
}  // namespace qm
