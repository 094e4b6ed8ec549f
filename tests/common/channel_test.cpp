/*
 * Exercises the two ends of a channel: producers, which can be copied, put items in, and a
 * consumer takes them out in order. A bounded channel refuses or blocks when full, an unbounded
 * one keeps accepting while its consumer lives. Ownership drives the end: once the last producer
 * is reset and the queue is drained the consumer sees a disconnect, and a consumer that is reset
 * or closed makes sends fail. try_send reports success as an empty optional, send as true.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

using Strings = Channel<std::string>;

TEST(Channel, KeepsOrderUpToItsCapacity)
{
    auto [producer, consumer] = Strings::open(2);
    EXPECT_EQ(producer.try_send("a"), std::nullopt);
    EXPECT_EQ(producer.try_send("b"), std::nullopt);
    EXPECT_EQ(producer.try_send("c"), SendFailure::full);
    EXPECT_EQ(consumer.size(), 2u);
    std::optional<std::string> out;
    EXPECT_EQ(consumer.try_receive(out), ReceiveStatus::item);
    EXPECT_EQ(out, "a");
    EXPECT_EQ(consumer.receive(), "b");
    EXPECT_EQ(consumer.try_receive(out), ReceiveStatus::empty);
    // out still held "a" from the earlier call, so a receive that finds nothing has to clear it.
    EXPECT_EQ(out, std::nullopt);
}

TEST(Channel, AnUnboundedChannelNeverRefusesWhileItsConsumerLives)
{
    auto [producer, consumer] = Strings::open_unbounded();
    for (int i = 0; i < 10'000; ++i)
        ASSERT_EQ(producer.try_send(std::to_string(i)), std::nullopt) << i;
    ASSERT_TRUE(producer.send("last"));
    for (int i = 0; i < 10'000; ++i)
        ASSERT_EQ(consumer.receive(), std::to_string(i));
    EXPECT_EQ(consumer.receive(), "last");
}

TEST(Channel, EitherSideLettingGoEndsTheOther)
{
    auto [producer, consumer] = Strings::open(1);
    auto copy = producer;
    ASSERT_EQ(producer.try_send("kept"), std::nullopt);
    producer.reset();
    std::optional<std::string> out;
    EXPECT_EQ(consumer.try_receive(out), ReceiveStatus::item);
    EXPECT_EQ(consumer.try_receive(out), ReceiveStatus::empty) << "a copy of the producer is still there";
    copy.reset();
    EXPECT_EQ(consumer.receive_for(out, std::chrono::seconds(5)), ReceiveStatus::disconnected);
    EXPECT_EQ(consumer.receive(), std::nullopt);

    auto [waiting, going] = Strings::open(1);
    // Takes the only slot, so the next send has to wait.
    ASSERT_TRUE(waiting.send("fills it"));
    // A send that waits for room gives up when the consumer goes.
    auto blocked = std::async(std::launch::async, [&, p = waiting]() mutable { return p.send("waits"); });
    // The reset may land before or during the blocked send, and both must end in false.
    going.reset();
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(waiting.try_send("late"), SendFailure::closed);

    // Default-constructed ends belong to no channel and behave as if the other side were gone.
    Strings::Producer empty;
    EXPECT_FALSE(empty.send("nowhere"));
    EXPECT_EQ(empty.try_send("nowhere"), SendFailure::closed);
    Strings::Consumer none;
    EXPECT_EQ(none.try_receive(out), ReceiveStatus::disconnected);
}

TEST(Channel, ClosingHandsBackWhatWasQueuedAndRefusesLaterSends)
{
    auto [producer, consumer] = Strings::open_unbounded();
    ASSERT_TRUE(producer.send("one"));
    ASSERT_TRUE(producer.send("two"));
    auto left = consumer.close();
    EXPECT_EQ(std::vector<std::string>(left.begin(), left.end()), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(producer.send("three"));
    EXPECT_FALSE(consumer);
    EXPECT_TRUE(consumer.close().empty());
}

TEST(Channel, AWaitingReceiveEndsAtItsDeadlineOrWithTheItem)
{
    auto [producer, consumer] = Strings::open_unbounded();
    std::optional<std::string> out;
    // Taken before the deadline is derived from it, so less than 30 ms elapsed can only mean an
    // early return.
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(consumer.receive_until(out, before + std::chrono::milliseconds(30)), ReceiveStatus::empty);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));

    std::thread sender([p = producer] { p.send("arrives"); });
    EXPECT_EQ(consumer.receive_for(out, std::chrono::minutes(1)), ReceiveStatus::item);
    EXPECT_EQ(out, "arrives");
    sender.join();
}

TEST(Channel, ARefusedItemCanStayWithTheSender)
{
    using Requests = Channel<std::unique_ptr<std::string>>;
    auto [producer, consumer] = Requests::open(1);
    auto first = std::make_unique<std::string>("first");
    auto second = std::make_unique<std::string>("second");
    // The pointer is moved from only when the item is accepted: first becomes null here, while
    // second survives both a full and a closed channel.
    EXPECT_EQ(producer.try_send_or_keep(first), std::nullopt);
    EXPECT_EQ(first, nullptr);
    // Kept, so that the sender can still answer it.
    EXPECT_EQ(producer.try_send_or_keep(second), SendFailure::full);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, "second");
    consumer.reset();
    EXPECT_EQ(producer.try_send_or_keep(second), SendFailure::closed);
    ASSERT_NE(second, nullptr);
}

TEST(Channel, SeveralWorkersShareOneConsumerAndEndWhenTheProducersAreGone)
{
    using Numbers = Channel<int>;
    auto [producer, consumer] = Numbers::open(8);
    constexpr int ITEMS = 2'000;
    std::vector<std::future<std::vector<int>>> workers;
    for (int w = 0; w < 4; ++w)
        workers.push_back(std::async(std::launch::async, [&consumer] {
            std::vector<int> taken;
            // Zero is sent too, but the loop tests whether an item is present, not its value, so
            // it ends only on an empty optional.
            while (auto item = consumer.receive())
                taken.push_back(*item);
            return taken;
        }));
    for (int i = 0; i < ITEMS; ++i)
        ASSERT_TRUE(producer.send(i));
    // Has to come before the worker.get() calls, or the workers would keep waiting for items and
    // never return.
    producer.reset();
    std::vector<int> all;
    for (auto& worker : workers) {
        auto taken = worker.get();
        all.insert(all.end(), taken.begin(), taken.end());
    }
    // The workers take items in no fixed split, so sorting is what lets the loop show that each
    // number arrived exactly once.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(ITEMS));
    for (int i = 0; i < ITEMS; ++i)
        ASSERT_EQ(all[i], i);
}

TEST(Channel, DroppingTheConsumerReleasesQueuedProducersOfTheSameChannel)
{
    // An item may carry a producer (a reply address); dropping the queue must
    // not wait on the lock it is dropped under.
    struct Message;
    using Messages = Channel<std::shared_ptr<Message>>;
    struct Message {
        Messages::Producer reply;
    };
    auto [producer, consumer] = Messages::open_unbounded();
    // The message carries a copy of the producer, so after producer.reset() the last one sits
    // inside the queue and is destroyed during consumer.reset().
    ASSERT_TRUE(producer.send(std::make_shared<Message>(Message{producer})));
    producer.reset();
    consumer.reset();
    SUCCEED();
}

}  // namespace
}  // namespace qm
