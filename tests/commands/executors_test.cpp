/*
 * Exercises a thread pool from outside: how its blocking threads grow and end, when its idle
 * callback runs, which thread takes work handed on by a command, and how timed waits finish. The
 * work given to the pool reports back through counters, promises and a condition variable, and the
 * test thread holds it at a known point before it checks anything. Waits on the pool are bounded
 * at 20 or 30 seconds, so a pool that never answers mostly fails a check instead of hanging the
 * run.
 */
#include "commands/executors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace qm::app {
namespace {

TEST(Executors, IdleBlockingThreadsEndAfterABurst)
{
    Executors executors(Executors::Limits{1, 64, std::chrono::milliseconds(50)});
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    bool release = false;
    for (int i = 0; i < 20; ++i)
        executors.spawn_blocking([&] {
            // Each call keeps its thread until the release. Waiting gives up the mutex, so the
            // other calls can get in and count themselves.
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return running == 20; }));
        // The lock is still held and nothing is released, so none of the 20 calls can have
        // returned and the count is exact.
        EXPECT_EQ(executors.blocking_threads(), 20u);
        release = true;
        changed.notify_all();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Nothing signals the end of a thread, so the count is polled up to a deadline.
    while (executors.blocking_threads() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(executors.blocking_threads(), 0u);
    // A later call starts a thread again.
    std::promise<void> ran;
    executors.spawn_blocking([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// The idle work runs once the whole pool has fallen idle: once for a burst
// whose threads all end, and again after the next burst.
TEST(Executors, IdleWorkRunsOnceEachTimeThePoolFallsIdle)
{
    Executors executors(Executors::Limits{1, 64, std::chrono::milliseconds(50)});
    std::mutex mutex;
    std::condition_variable changed;
    int idle_runs = 0;
    executors.set_idle_work([&] {
        std::lock_guard lock(mutex);
        ++idle_runs;
        changed.notify_all();
    });
    for (int burst = 1; burst <= 2; ++burst) {
        std::atomic<int> started = 0;
        std::promise<void> release;
        auto released = release.get_future().share();
        for (int i = 0; i < 8; ++i)
            executors.spawn_blocking([&started, released] {
                ++started;
                released.wait();
            });
        // All eight must be running before the release. Otherwise the pool could fall idle between
        // two calls and run the idle work more than once in a burst.
        while (started < 8)
            std::this_thread::yield();
        std::unique_lock lock(mutex);
        // The count is 0 in the first burst and 1 in the second. The lock taken before the release
        // keeps the idle work from counting until the wait below gives it up.
        EXPECT_EQ(idle_runs, burst - 1);
        release.set_value();
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return idle_runs >= burst; }));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (executors.blocking_threads() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mutex);
    // Read again once the threads are gone, so that a surplus run, which the >= above lets
    // through, is caught here.
    EXPECT_EQ(idle_runs, 2);
}

// A command's task and the first work it hands on run on one thread, the
// handed-on work only after the task has returned; more work it hands on,
// and work handed on outside a command's task, goes to the pool.
TEST(Executors, ACommandsBodyRunsNextOnItsTasksThread)
{
    Executors executors(2, 8);
    struct Seen {
        std::thread::id thread;
        bool task_returned = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id task_thread;
    std::atomic<bool> task_returned{false};
    std::map<std::string, Seen> seen;
    auto note = [&](std::string name) {
        // The name is copied because the work runs after this call has returned; the rest is
        // shared by reference.
        return [&, name] {
            std::lock_guard lock(mutex);
            seen[name] = {std::this_thread::get_id(), task_returned.load()};
            changed.notify_all();
        };
    };
    executors.spawn_command([&] {
        task_thread = std::this_thread::get_id();
        executors.continue_blocking(note("first"));
        // Not run here: the task has not returned yet.
        {
            // The lock is needed even inside the task, as the "outside" work may be writing to the
            // map on another thread.
            std::lock_guard lock(mutex);
            EXPECT_EQ(seen.count("first"), 0u);
        }
        executors.continue_blocking(note("second"));
        // Set as the task's last act, so work that sees it true began after everything else in the
        // task.
        task_returned = true;
    });
    executors.continue_blocking(note("outside"));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() == 3; }));
    // task_thread needs no lock of its own: "first" runs later on that same thread and passes
    // through the mutex held here.
    EXPECT_EQ(seen["first"].thread, task_thread);
    EXPECT_TRUE(seen["first"].task_returned);
    EXPECT_NE(seen["outside"].thread, std::this_thread::get_id());
}

TEST(Executors, AWaitEndsOnceAtItsWakeItsDeadlineOrShutDown)
{
    Executors executors(2, 4);
    std::atomic<int> woken{0};
    std::atomic<int> timed{0};
    std::atomic<int> stopped{0};
    std::promise<void> first;
    auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    auto wait = executors.wait_until(far, [&] {
        ++woken;
        first.set_value();
    });
    wait->wake();
    // A second run of the callback would also call set_value twice, which throws.
    wait->wake();
    ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::promise<void> deadline;
    // This deadline is already due, so the wait ends without a wake.
    executors.wait_until(std::chrono::steady_clock::now(), [&] {
        ++timed;
        deadline.set_value();
    });
    ASSERT_EQ(deadline.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    for (int i = 0; i < 100; ++i)
        executors.wait_until(far, [&] { ++stopped; });
    // The returned handles were dropped, yet all 100 waits are still pending; the two finished
    // ones no longer count.
    EXPECT_EQ(executors.pending_waits(), 100u);
    // Shut-down does not wait for the hour: every pending wait ends now.
    executors.shutdown();
    // Waking a wait that has already ended must not run its callback again, so woken stays at 1.
    wait->wake();
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(timed, 1);
    // Read straight after shutdown returns, so the callbacks must have run by then.
    EXPECT_EQ(stopped, 100);
}

}  // namespace
}  // namespace qm::app
