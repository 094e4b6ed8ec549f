#include "common/channel.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace qm {
namespace {

using Strings = Channel<std::string>;

TEST(Channel, KeepsOrderUpToItsCapacity)
{
    auto [producer, consumer] = Strings::open(2);
    EXPECT_EQ(producer.try_send("a"), std::nullopt);
    EXPECT_EQ(producer.try_send("b"), std::nullopt);
    EXPECT_EQ(producer.try_send("c"), SendFailure::full);
    std::string out;
    EXPECT_EQ(consumer.receive(out), Strings::Receive::item);
    EXPECT_EQ(out, "a");
    EXPECT_TRUE(consumer.receive_blocking(out));
    EXPECT_EQ(out, "b");
    EXPECT_EQ(consumer.receive(out), Strings::Receive::empty);
}

TEST(Channel, EitherSideLettingGoEndsTheOther)
{
    auto [producer, consumer] = Strings::open(1);
    auto copy = producer;
    ASSERT_EQ(producer.try_send("kept"), std::nullopt);
    producer.reset();
    std::string out;
    EXPECT_EQ(consumer.receive(out), Strings::Receive::item);
    EXPECT_EQ(consumer.receive(out), Strings::Receive::empty) << "a copy of the producer is still there";
    copy.reset();
    EXPECT_EQ(consumer.receive(out, std::chrono::seconds(5)), Strings::Receive::disconnected);
    EXPECT_FALSE(consumer.receive_blocking(out));

    auto [waiting, going] = Strings::open(1);
    ASSERT_TRUE(waiting.send("fills it"));
    // A send that waits for room gives up when the consumer goes.
    auto blocked = std::async(std::launch::async, [&, p = waiting]() mutable { return p.send("waits"); });
    going.reset();
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(waiting.try_send("late"), SendFailure::closed);
}

}  // namespace
}  // namespace qm
