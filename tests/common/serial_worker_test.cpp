/*
 * Exercises a worker that runs posted jobs on a thread of its own behind a bounded queue. The
 * tests hold a job open with a promise, so that the queue's state is known before they ask what a
 * further post or offer does. drain() comes before results are read, since the jobs write to
 * locals of the test.
 */
#include "common/serial_worker.h"

#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(SerialWorker, RunsJobsInTheirOrderOffTheCallerAndDrainWaitsForThem)
{
    // With room for 4 and 100 jobs to post, the loop can run into a full queue, so order must also
    // survive posts that had to wait.
    SerialWorker worker("test-serial", 4);
    // The vector has no lock: the test relies on jobs running one at a time and on drain()
    // returning after the last push_back.
    std::vector<int> order;
    std::atomic<bool> on_caller{false};
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 100; ++i)
        worker.post([&, i] {
            if (std::this_thread::get_id() == caller)
                on_caller = true;
            order.push_back(i);
        });
    worker.drain();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(on_caller.load());
}

TEST(SerialWorker, APostWaitsWhileTheQueueIsFullAndAThrowingJobStopsNothing)
{
    SerialWorker worker("test-serial", 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    worker.post([released] { released.wait(); });              // running
    // The one slot is free only once the first job has been taken, so this post may itself wait
    // briefly. When its turn comes the job throws, and the worker must go on to the third.
    worker.post([] { throw std::runtime_error("refused"); });  // waiting: the queue is full
    std::atomic<bool> third_posted{false};
    std::atomic<bool> third_ran{false};
    std::thread producer([&] {
        worker.post([&] { third_ran = true; });
        third_posted = true;
    });
    // third_posted ends the wait early if the post wrongly went through; the checks below then
    // tell the two outcomes apart.
    bool waited = qm::testing::wait_until([&] { return worker.posts_waiting() == 1 || third_posted; });
    EXPECT_TRUE(waited);
    EXPECT_FALSE(third_posted.load()) << "a post waits for room while a job already waits";
    EXPECT_EQ(worker.posts_waiting(), 1u);
    // The release must come before the join: the producer sits inside post() until the first job
    // ends and the slot empties.
    release.set_value();
    producer.join();
    worker.drain();
    EXPECT_TRUE(third_ran.load());
}

TEST(SerialWorker, AnOfferIsRefusedAtOnceWhileTheQueueIsFull)
{
    SerialWorker worker("test-serial", 1);
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<int> ran;
    ASSERT_TRUE(worker.try_post([&, released] {
        entered.set_value();
        released.wait();
        ran.push_back(1);
    }));
    // Waiting until job 1 is running means it has left the queue. Without this, job 1 could still
    // hold the single slot and the offer of job 2 would be refused.
    entered.get_future().wait();
    EXPECT_TRUE(worker.try_post([&] { ran.push_back(2); }));
    // The caller holds the running job, so a refusal that waited would
    // never return.
    EXPECT_FALSE(worker.try_post([&] { ran.push_back(3); }));
    release.set_value();
    worker.drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    // The refused job 3 leaves no trace, and after the drain the slot is free again, so the next
    // offer is taken.
    EXPECT_TRUE(worker.try_post([&] { ran.push_back(4); }));
    worker.drain();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
}

TEST(SerialWorker, TheEndRunsWhatIsStillQueued)
{
    // Declared outside the block because the jobs still count into it while the worker is being
    // destroyed.
    std::atomic<int> ran{0};
    {
        SerialWorker worker("test-serial", 8);
        for (int i = 0; i < 8; ++i)
            worker.post([&] {
                // The pause makes it likely that jobs are still queued when the block ends,
                // leaving them to the destructor.
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
    }
    EXPECT_EQ(ran.load(), 8);
}

}  // namespace
}  // namespace qm
