/*
 * Checks how concurrent callers with the same key share one computation. A first caller is held
 * inside its round by a promise while others arrive, and the latch shows that the round has really
 * begun. The waiting count then shows that the later callers have joined before the first is let
 * go, which makes the sharing deterministic.
 */
#include "common/shared_rounds.h"

#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

namespace qm {
namespace {

TEST(SharedRounds, CallersThatComeDuringARoundShareTheNextOneNotTheRunningOne)
{
    SharedRounds<std::string, int> rounds;
    std::atomic<int> computed{0};
    std::latch started(1);
    std::promise<void> release;
    auto first = std::async(std::launch::async, [&] {
        // The latch drops from inside the computation, so started.wait() returns once round one is
        // running and not merely requested.
        return rounds.answer("page", [&] {
            started.count_down();
            release.get_future().wait();
            return ++computed;
        });
    });
    started.wait();
    // Both later callers bring a computation that would raise the counter; getting 2 twice shows
    // that one of the two ran for both.
    auto later = [&] { return rounds.answer("page", [&] { return ++computed; }); };
    auto second = std::async(std::launch::async, later);
    auto third = std::async(std::launch::async, later);
    // Releasing before both callers wait could let one miss round two and start a third round,
    // which would answer 3.
    ASSERT_TRUE(testing::wait_until([&] { return rounds.waiting() == 2; }));
    release.set_value();

    EXPECT_EQ(first.get(), 1);
    // Both asked after the first round began: its answer may predate them.
    EXPECT_EQ(second.get(), 2);
    EXPECT_EQ(third.get(), 2);
    EXPECT_EQ(computed.load(), 2);
    // Nothing is kept between rounds: the next caller computes afresh.
    EXPECT_EQ(later(), 3);
}

TEST(SharedRounds, KeysDoNotShareOrWaitForEachOther)
{
    SharedRounds<std::string, std::string> rounds;
    std::latch started(1);
    std::promise<void> release;
    auto held = std::async(std::launch::async, [&] {
        return rounds.answer("one", [&] {
            started.count_down();
            release.get_future().wait();
            return std::string("one's");
        });
    });
    started.wait();
    // Runs on the test's own thread while "one" is still held. If keys waited for each other this
    // call would never return, as the release comes after it.
    EXPECT_EQ(rounds.answer("two", [] { return std::string("two's"); }), "two's");
    release.set_value();
    EXPECT_EQ(held.get(), "one's");
}

TEST(SharedRounds, AFailureReachesEveryCallerOfItsRoundAndTheNextRoundRunsAfresh)
{
    SharedRounds<int, int> rounds;
    std::latch started(1);
    std::promise<void> release;
    auto first = std::async(std::launch::async, [&] {
        return rounds.answer(1, [&] {
            started.count_down();
            release.get_future().wait();
            return 1;
        });
    });
    started.wait();
    // The return type is spelled out because a lambda that just throws would be deduced as void,
    // not int.
    auto failing = [&] { return rounds.answer(1, []() -> int { throw std::runtime_error("store gone"); }); };
    auto second = std::async(std::launch::async, failing);
    auto third = std::async(std::launch::async, failing);
    ASSERT_TRUE(testing::wait_until([&] { return rounds.waiting() == 2; }));
    release.set_value();

    EXPECT_EQ(first.get(), 1);
    // Both callers wait for the round after the held one, so the single failure there is rethrown
    // to each of them through its future, while the first caller keeps its 1.
    EXPECT_THROW(second.get(), std::runtime_error);
    EXPECT_THROW(third.get(), std::runtime_error);
    // The failure is not remembered: a new call on the same key runs its own computation.
    EXPECT_EQ(rounds.answer(1, [] { return 7; }), 7);
}

}  // namespace
}  // namespace qm
