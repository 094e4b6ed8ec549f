// The courier writes the pages' events out off the loop, at most once an
// interval, and the loop gets them in the order they were emitted, whether
// it collects the courier's batches or (for an answer) everything at once.

#include "platform/shell/page_courier.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::shell {
namespace {

using namespace std::chrono_literals;

// The numbers the messages carry, in the order given.
std::vector<std::int64_t> numbers(const std::vector<PageMessage>& messages)
{
    std::vector<std::int64_t> out;
    for (const auto& message : messages)
        out.push_back(boost::json::parse(message.text).at("payload").at("n").as_int64());
    return out;
}

// A stand-in for the window's loop: it collects when the courier posts,
// and for an answer now and then, on a thread that is neither the
// emitter's nor the courier's.
struct Loop {
    std::mutex mutex;
    std::condition_variable posted_cv;
    int posted = 0;
    std::thread::id poster;
};

TEST(PageCourierTest, EveryEventReachesTheLoopOnceInOrderWhateverWayItIsCollected)
{
    constexpr int EVENTS = 4000;
    PageOutbox outbox;
    Loop loop;
    PageCourier courier(outbox, 2ms, [&] {
        std::lock_guard lock(loop.mutex);
        loop.posted += 1;
        loop.poster = std::this_thread::get_id();
        loop.posted_cv.notify_one();
    });
    std::thread emitter([&] {
        for (int n = 0; n < EVENTS; ++n) {
            courier.add("main", "probe", boost::json::object{{"n", n}});
            if (n % 200 == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::int64_t> seen;
    std::atomic<bool> emitted = false;
    std::thread waiter([&] {
        emitter.join();
        emitted = true;
    });
    for (int turn = 0; seen.size() < EVENTS; ++turn) {
        {
            std::unique_lock lock(loop.mutex);
            loop.posted_cv.wait_for(lock, 5ms);
        }
        // Every seventh turn stands for an answer: what was emitted before it goes first.
        auto what = turn % 7 == 0 || emitted ? PageCourier::Collect::everything : PageCourier::Collect::taken;
        auto got = numbers(courier.collect(what));
        // The page runs each hand-over at once.
        if (!got.empty())
            courier.delivered();
        seen.insert(seen.end(), got.begin(), got.end());
        ASSERT_LT(turn, 100'000) << "stuck at " << seen.size();
    }
    waiter.join();
    ASSERT_EQ(seen.size(), EVENTS);
    for (int n = 0; n < EVENTS; ++n)
        ASSERT_EQ(seen[n], n) << "at " << n;
    std::lock_guard lock(loop.mutex);
    EXPECT_GT(loop.posted, 0);
    EXPECT_NE(loop.poster, std::this_thread::get_id());
}

// A stream takes one batch an interval, written out by the courier: the
// loop, which runs each hand-over at once, then finds it ready and the
// outbox empty.
TEST(PageCourierTest, AStreamIsTakenOnceAnIntervalByTheCourier)
{
    PageOutbox outbox;
    std::atomic<int> posted = 0;
    PageCourier courier(outbox, 50ms, [&] { posted += 1; });
    std::vector<std::int64_t> got;
    const auto collect = [&] {
        auto batch = numbers(courier.collect(PageCourier::Collect::taken));
        if (!batch.empty())
            courier.delivered();
        got.insert(got.end(), batch.begin(), batch.end());
    };
    const auto started = std::chrono::steady_clock::now();
    int n = 0;
    while (std::chrono::steady_clock::now() - started < 400ms) {
        courier.add(std::nullopt, "probe", boost::json::object{{"n", n++}});
        collect();
        std::this_thread::sleep_for(1ms);
    }
    // The last batch may still be on its way.
    for (auto waited = 0ms; got.size() < static_cast<std::size_t>(n) && waited < 10s; waited += 10ms) {
        collect();
        std::this_thread::sleep_for(10ms);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               started);
    EXPECT_TRUE(outbox.take().empty());
    EXPECT_GE(posted.load(), 2);
    EXPECT_LE(posted.load(), elapsed.count() / 50 + 2) << "over " << elapsed.count() << " ms";
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(got[i], i);
}

// An end with events still queued neither waits for the interval nor loses
// what was not taken: it stays in the outbox.
TEST(PageCourierTest, AnEndLeavesWhatWasNotTakenInTheOutbox)
{
    PageOutbox outbox;
    const auto started = std::chrono::steady_clock::now();
    {
        PageCourier courier(outbox, 10s, [] {});
        // The first batch goes at once; the second would wait ten seconds.
        courier.add(std::nullopt, "probe", boost::json::object{{"n", 0}});
        while (courier.collect(PageCourier::Collect::taken).empty())
            std::this_thread::sleep_for(1ms);
        courier.add(std::nullopt, "probe", boost::json::object{{"n", 1}});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(numbers(outbox.take()), std::vector<std::int64_t>{1});
}

// A page that has not run the last hand-over gets no other: the stream
// waits in the outbox, where a newer revision replaces the older and a
// run's rows join, and goes as one batch once the page has run the last.
TEST(PageCourierTest, NothingMoreIsTakenUntilThePageHasRunTheLastHandOver)
{
    PageOutbox outbox;
    outbox.set_merge("revision", {PageEventMerge::Kind::newest, {}});
    outbox.set_merge("run", {PageEventMerge::Kind::append, {"output"}});
    std::atomic<int> posted = 0;
    PageCourier courier(outbox, 2ms, [&] { posted += 1; });
    const auto collected = [&] {
        std::vector<PageMessage> messages;
        for (auto waited = 0ms; messages.empty() && waited < 10s; waited += 1ms) {
            messages = courier.collect(PageCourier::Collect::taken);
            std::this_thread::sleep_for(1ms);
        }
        return PageOutbox::batch_for(messages, "main");
    };
    courier.add("main", "revision", boost::json::object{{"revision", 1}});
    EXPECT_EQ(collected(), R"([{"event":"revision","payload":{"revision":1}}])");
    // The page is still running it: a run's rows and then revisions meanwhile, for many intervals.
    for (int n = 2; n <= 50; ++n) {
        courier.add("main", "run", boost::json::object{{"id", "r"}, {"output", boost::json::array{n}}});
        std::this_thread::sleep_for(1ms);
    }
    for (int n = 2; n <= 50; ++n) {
        courier.add("main", "revision", boost::json::object{{"revision", n}});
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(posted.load(), 1);
    EXPECT_TRUE(courier.collect(PageCourier::Collect::taken).empty());

    courier.delivered();
    std::string rows;
    for (int n = 2; n <= 50; ++n)
        rows += (n > 2 ? "," : "") + std::to_string(n);
    EXPECT_EQ(collected(), R"([{"event":"run","payload":{"id":"r","output":[)" + rows +
                               R"(]}},{"event":"revision","payload":{"revision":50}}])");
    EXPECT_EQ(posted.load(), 2);
}

// An answer's hand-over counts as one in the pages too: what follows it
// waits until the page has run it.
TEST(PageCourierTest, AnAnswersHandOverHoldsBackTheNextBatch)
{
    PageOutbox outbox;
    std::atomic<int> posted = 0;
    PageCourier courier(outbox, 2ms, [&] { posted += 1; });
    courier.add("main", "probe", boost::json::object{{"n", 0}});
    EXPECT_EQ(numbers(courier.collect(PageCourier::Collect::everything)), std::vector<std::int64_t>{0});
    courier.add("main", "probe", boost::json::object{{"n", 1}});
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(posted.load(), 0);
    courier.delivered();
    std::vector<std::int64_t> got;
    for (auto waited = 0ms; got.empty() && waited < 10s; waited += 1ms) {
        got = numbers(courier.collect(PageCourier::Collect::taken));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(got, std::vector<std::int64_t>{1});
    EXPECT_EQ(posted.load(), 1);
}

// A page that never runs its hand-over (stuck in a script, its process hung)
// holds the other windows' events back for the courier's patience only.
TEST(PageCourierTest, APageThatNeverRunsItsHandOverHoldsTheOthersBackForThePatienceOnly)
{
    PageOutbox outbox;
    std::atomic<int> posted = 0;
    PageCourier courier(
        outbox, 2ms, [&] { posted += 1; }, 300ms);
    const auto taken = [&] {
        std::vector<PageMessage> messages;
        for (auto waited = 0ms; messages.empty() && waited < 10s; waited += 1ms) {
            messages = courier.collect(PageCourier::Collect::taken);
            std::this_thread::sleep_for(1ms);
        }
        return numbers(messages);
    };
    courier.add("stuck", "probe", boost::json::object{{"n", 0}});
    EXPECT_EQ(taken(), std::vector<std::int64_t>{0});
    // Never delivered.
    courier.add("main", "probe", boost::json::object{{"n", 1}});
    courier.add("main", "probe", boost::json::object{{"n", 2}});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(posted.load(), 1);
    EXPECT_EQ(taken(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(posted.load(), 2);
    // The stuck page's hand-overs stay open; the next batch waits a patience again.
    courier.add("main", "probe", boost::json::object{{"n", 3}});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(posted.load(), 2);
    EXPECT_EQ(taken(), std::vector<std::int64_t>{3});
}

}  // namespace
}  // namespace qm::shell
