#include "terminals/output_tap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(TerminalOutputTap, KeepsEveryPieceInOrderUpToItsBoundAndCountsTheRest)
{
    TerminalOutputTap tap(40'000);
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        std::string piece(10'000, static_cast<char>('a' + i));
        tap.append(piece);
        expected += piece;
    }
    tap.append(std::string(20'000, 'z'));  // beyond the bound: dropped
    tap.append("end");                     // fits again
    expected += "end";
    EXPECT_EQ(tap.pending_bytes(), expected.size());

    // Whole pieces up to the batch size; a piece larger than it comes alone.
    auto first = tap.take(25'000, 0ms);
    EXPECT_EQ(first.lost_bytes, 20'000u);
    EXPECT_FALSE(first.finished);
    auto rest = tap.take(1'000'000, 0ms);
    EXPECT_EQ(rest.lost_bytes, 0u);
    EXPECT_EQ(first.data + rest.data, expected);
    EXPECT_LE(first.data.size(), 25'000u);
    EXPECT_EQ(tap.take(8, 0ms).data, "");
}

TEST(TerminalOutputTap, ClosingEndsTheTakesOnceEmptyAndRefusesMore)
{
    TerminalOutputTap tap;
    tap.append("last words");
    tap.close();
    tap.append("after the end");
    auto taken = tap.take(1'000, 0ms);
    EXPECT_EQ(taken.data, "last words");
    EXPECT_TRUE(taken.finished);
    EXPECT_TRUE(tap.take(1'000, 0ms).finished);
}

TEST(TerminalOutputTap, AWaitingTakeWakesOnOutputFromAnotherThread)
{
    TerminalOutputTap tap;
    std::thread writer([&] { tap.append("hello"); });
    std::string got;
    // Waits on the condition with a deadline far beyond a loaded machine's delay.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.empty() && std::chrono::steady_clock::now() < deadline)
        got += tap.take(100, 30s).data;
    writer.join();
    EXPECT_EQ(got, "hello");
}

}  // namespace
}  // namespace qm
