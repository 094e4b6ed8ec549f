/*
 * Tests the notification command from its JSON request to the click that comes back. Each request
 * passes through the harness to a real D-Bus poster, which posts over a private session bus to a
 * fake notification server. The server then emits actions or closures, and a click surfaces as an
 * event on the fake platform. Posts, clicks and pending counts change on other threads, so tests
 * wait for a state before asserting on it. A notification with navigation must be pending before
 * its click is sent.
 */
#include "desktop_shell/command_harness.h"
#include "desktop_shell/private_session_bus.h"
#include "platform/notifications/dbus_notification_poster.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <optional>

#include <thread>

namespace qm {
namespace {

using testing::OS_FAILED;
using testing::shell_error;

// A generous upper bound for slow machines; waits end as soon as their condition holds.
constexpr auto DEADLINE = std::chrono::seconds(30);

// Rechecks the condition every 5 ms and gives false if it still doesn't hold at the deadline.
template <class Condition>
bool eventually(Condition condition)
{
    return testing::wait_until(condition, DEADLINE, std::chrono::milliseconds(5));
}

// Members are built in declaration order: the bus first, since the server and the poster need its
// address, then the harness, which takes the poster. Destruction runs the other way, so the bus
// outlasts its users.
class NotificationCommandTest : public ::testing::Test {
protected:
    NotificationCommandTest()
        : poster(std::make_shared<notifications::DbusNotificationPoster>(
              notifications::DbusNotificationPoster::Options{bus.address(), "Quillmarrow"})),
          harness(poster, 4)
    {
    }

    // Filters a copy of the recorded events, leaving the platform's own list untouched.
    std::vector<testing::FakeDesktopPlatform::Event> clicks()
    {
        auto events = harness.platform->events_copy();
        std::erase_if(events, [](const auto& event) { return event.name != "quillmarrow://notification-click"; });
        return events;
    }

    testing::PrivateSessionBus bus;
    testing::FakeNotificationServer server{bus.address()};
    std::shared_ptr<notifications::DbusNotificationPoster> poster;
    testing::CommandHarness harness;
};

// Sends one request after another and compares each answer with its exact refusal. The expected
// order of checks is title, body, view, then identifiers.
TEST_F(NotificationCommandTest, RequestsAreCheckedInOrderAndRefusalsPostNothing)
{
    const std::string title = shell_error("invalidArgument", "Notification title is empty, unsafe, or too long.");
    const std::string body = shell_error("invalidArgument", "Notification body is empty, unsafe, or too long.");
    const std::string view = shell_error("unsupportedNavigation",
                                         "Notifications may only navigate to Mission Control or a workspace.");
    const std::string ids = shell_error("invalidArgument", "Notification navigation identifiers are invalid.");
    std::string moon40, moon41;
    // Each moon is three bytes in UTF-8, so 40 make 120 bytes and pass, while 41 make 123 and
    // fail. The title limit therefore counts bytes, not characters.
    for (int i = 0; i < 40; ++i)
        moon40 += "\xE2\x98\xBE";
    moon41 = moon40 + "\xE2\x98\xBE";
    // Pastes its arguments into JSON text unescaped, so a case written with \\t in C++ reaches the
    // parser as the JSON escape \t.
    auto request = [](const std::string& t, const std::string& b, const std::string& navigation = "null") {
        return R"({"title":")" + t + R"(","body":")" + b + R"(","navigation":)" + navigation + "}";
    };
    struct Case {
        std::string request;
        std::string refusal;  // empty: posted
    };
    // Cases sit on both sides of each limit: 120 and 121 bytes for titles, 500 and 501 for bodies,
    // 128 and 129 for identifiers. Tabs and newlines are refused in a title but accepted in a
    // body. Requests with two faults pin the order: an empty body with view "settings" reports the
    // body, and "settings" with a bad runId reports the view. A null identifier counts as absent,
    // an empty one as invalid.
    std::vector<Case> cases = {
        {request(std::string(120, 't'), "b"), ""},
        {request(std::string(121, 't'), "b"), title},
        {request(moon40, "b"), ""},
        {request(moon41, "b"), title},
        {request("", ""), title},
        {request("   ", "b"), ""},
        {request("a\\tb", "b"), title},
        {request("a\\nb", "b"), title},
        {request("a\\u007fb", "b"), title},
        {request("a\\u0085b", "b"), title},
        {request("a\\u00a0b", "b\\u00a0"), ""},
        {request("t", std::string(500, 'b')), ""},
        {request("t", std::string(501, 'b')), body},
        {request("t", ""), body},
        {request("t", "line\\tone\\nline two"), ""},
        {request("t", "carriage\\rreturn"), body},
        {request("t", "x\\u0085"), body},
        {request("t", "b", R"({"view":"Workspace"})"), view},
        {request("t", "b", R"({"view":"settings","runId":"bad id"})"), view},
        {request("t", "", R"({"view":"settings"})"), body},
        {request("t", "b", R"({"view":"workspace","runId":""})"), ids},
        {request("t", "b", R"({"view":"workspace","runId":null})"), ""},
        {request("t", "b", R"({"view":"workspace","taskId":")" + std::string(128, 'x') + R"("})"), ""},
        {request("t", "b", R"({"view":"workspace","taskId":")" + std::string(129, 'x') + R"("})"), ids},
        {request("t", "b", R"({"view":"mission-control","terminalId":"a.b_c-D9"})"), ""},
        {request("t", "b", R"({"view":"workspace","threadId":"a:b"})"), ids},
        {request("t", "b", R"({"view":"workspace","workspaceId":"a/b"})"), ids},
        {request("t", "b", R"({"view":"workspace","workspaceId":"a b"})"), ids},
        {request("t", "b", R"({"view":"workspace","workspaceId":"é"})"), ids},
    };
    std::size_t posted = 0;
    for (const auto& c : cases) {
        auto answer = harness.call("phase_three_show_notification", c.request);
        if (c.refusal.empty()) {
            EXPECT_EQ(answer.body, "null") << c.request;
            ++posted;
            // Waiting for each accepted post keeps the count in step, so a missing post is
            // reported with the request that caused it.
            ASSERT_TRUE(server.wait_for_posts(posted)) << c.request;
        } else {
            EXPECT_EQ(answer.body, c.refusal) << c.request;
        }
    }
    // Refusals reached the service never: the posts line up with the accepted cases.
    harness.call("phase_three_show_notification", request("last", "b"));
    // The final accepted request acts as a marker: a refusal that had posted anything would push
    // the total above posted + 1.
    ASSERT_TRUE(server.wait_for_posts(posted + 1));
    EXPECT_EQ(server.posted().size(), posted + 1);
    EXPECT_EQ(server.posted().back().summary, "last");
}

TEST_F(NotificationCommandTest, RequestsThatDoNotFitTheirRecordsAreArgumentErrors)
{
    // In turn: no body, a navigation without its view, a title of the wrong type, and an array one
    // element short.
    for (const char* request : {R"({"title":"t"})", R"({"title":"t","body":"b","navigation":{"runId":"r"}})",
                                R"({"title":1,"body":"b"})", R"(["t","b"])"}) {
        auto answer = harness.call("phase_three_show_notification", request);
        EXPECT_FALSE(answer.resolved) << request;
        // Compares the beginning only, as the rest depends on the fault. The leading quote is
        // there because the error is a JSON string.
        EXPECT_EQ(answer.body.rfind(R"("invalid args `request` for command `phase_three_show_notification`: )", 0), 0u)
            << answer.body;
    }
    // A request may also be an array in field order, but then the navigation has to be given, even
    // as null. Unknown fields in an object are ignored.
    EXPECT_EQ(harness.call("phase_three_show_notification", R"(["t","b",null])").body, "null");
    EXPECT_EQ(harness.call("phase_three_show_notification", R"({"title":"t","body":"b","other":1})").body, "null");
}

TEST_F(NotificationCommandTest, WithoutNavigationTheNotificationHasNoActionAndNothingWaits)
{
    EXPECT_EQ(harness.call("phase_three_show_notification", R"({"title":"Build done","body":"All green."})").body,
              "null");
    ASSERT_TRUE(server.wait_for_posts(1));
    auto posted = server.posted().at(0);
    EXPECT_EQ(posted.application, "Quillmarrow");
    EXPECT_EQ(posted.summary, "Build done");
    EXPECT_EQ(posted.body, "All green.");
    EXPECT_TRUE(posted.actions.empty());
    EXPECT_EQ(posted.hints, 0u);
    // With no navigation there is no click to wait for, so the poster keeps no entry.
    EXPECT_EQ(poster->pending_count(), 0u);
    // Even a click on it leads nowhere.
    server.emit_action(posted.id, "default");
    // A second notification, this time with navigation, gives the test a click it can wait for.
    // Had the first click led anywhere, its event would be counted too.
    EXPECT_EQ(harness
                  .call("phase_three_show_notification",
                        R"({"title":"t","body":"b","navigation":{"view":"workspace"}})")
                  .body,
              "null");
    ASSERT_TRUE(server.wait_for_posts(2));
    ASSERT_TRUE(eventually([&] { return poster->pending_count() == 1; }));
    server.emit_action(server.posted().at(1).id, "default");
    ASSERT_TRUE(eventually([&] { return clicks().size() == 1; }));
    // Identifiers that were not given are left out of the payload rather than sent as null.
    EXPECT_EQ(boost::json::serialize(clicks().at(0).payload), R"({"view":"workspace"})");
}

TEST_F(NotificationCommandTest, AClickShowsTheMainWindowAndHandsOverTheTarget)
{
    auto answer = harness.call("phase_three_show_notification",
                               R"({"title":"Run finished","body":"Review it.","navigation":)"
                               R"({"threadId":"t-1","view":"mission-control","runId":"run.7","other":true}})");
    EXPECT_EQ(answer.body, "null");
    ASSERT_TRUE(server.wait_for_posts(1));
    auto posted = server.posted().at(0);
    // D-Bus notification actions come as a flat list of key and label pairs: "default" is the key,
    // the rest its label.
    EXPECT_EQ(posted.actions, (std::vector<std::string>{"default", "Open Quillmarrow"}));
    ASSERT_TRUE(eventually([&] { return poster->pending_count() == 1; }));

    server.emit_action(posted.id, "default");
    ASSERT_TRUE(eventually([&] { return clicks().size() == 1; }));
    auto click = clicks().at(0);
    EXPECT_EQ(click.label, "main");
    // The payload is rebuilt from the known fields: view comes first and runId before threadId,
    // whatever order the request used, and "other" is dropped.
    EXPECT_EQ(boost::json::serialize(click.payload), R"({"view":"mission-control","runId":"run.7","threadId":"t-1"})");
    {
        std::lock_guard lock(harness.platform->mutex);
        // Read without waiting, so both steps have to be recorded before the click event is
        // emitted.
        EXPECT_EQ(harness.platform->window_steps, (std::vector<std::string>{"show main", "focus main"}));
    }
    EXPECT_EQ(poster->pending_count(), 0u);
    // One event per notification. The repeated action and the next
    // notification's come from the same connection, so the poster has seen
    // the repeat once the second notification's click is there.
    server.emit_action(posted.id, "default");
    harness.call("phase_three_show_notification",
                 R"({"title":"t","body":"b","navigation":{"view":"workspace","workspaceId":"w2"}})");
    ASSERT_TRUE(server.wait_for_posts(2));
    server.emit_action(server.posted().at(1).id, "default");
    // Waits for the w2 click in particular, because the first click is already in the list and a
    // plain non-empty check would pass too early.
    ASSERT_TRUE(eventually([&] {
        auto seen = clicks();
        return !seen.empty() && boost::json::serialize(seen.back().payload).find("w2") != std::string::npos;
    }));
    // One click per notification; a repeat that was honoured would make three.
    EXPECT_EQ(clicks().size(), 2u);
}

// Five notifications wait, and each gets a different ending: a forged click, two closures, an
// action with the wrong case, and a real click. Just the last may produce an event.
TEST_F(NotificationCommandTest, OnlyTheDefaultActionFromTheServiceItselfOpensTheApplication)
{
    const char* request = R"({"title":"t","body":"b","navigation":{"view":"workspace","workspaceId":"w1"}})";
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(harness.call("phase_three_show_notification", request).body, "null");
    ASSERT_TRUE(server.wait_for_posts(5));
    ASSERT_TRUE(eventually([&] { return poster->pending_count() == 5; }));
    auto posted = server.posted();

    // A separate connection to the same bus, so its signal has the right content but a different
    // sender.
    testing::BusClient impostor(bus.address());
    impostor.start();
    impostor.emit_action(posted[0].id, "default");
    // The bus routes the impostor's signal before anything the service sends next.
    ASSERT_TRUE(impostor.sync());
    server.emit_closed(posted[1].id, 2);
    server.emit_closed(posted[2].id, 1);
    // Action keys are compared with case, so "Default" ends the wait without opening anything.
    server.emit_action(posted[3].id, "Default");
    // Signals arrive in order: once this one is answered, the others were seen.
    server.emit_action(posted[4].id, "default");
    ASSERT_TRUE(eventually([&] { return clicks().size() == 1; }));
    EXPECT_EQ(clicks().size(), 1u);
    // Every answer from the service ends its wait; the impostor's does not.
    EXPECT_EQ(poster->pending_count(), 1u);
}

TEST_F(NotificationCommandTest, AClickWithoutAMainWindowStillEmitsQuietly)
{
    // Done before any command is sent, so no other thread is reading the set yet.
    harness.platform->windows.clear();
    harness.call("phase_three_show_notification", R"({"title":"t","body":"b","navigation":{"view":"workspace"}})");
    ASSERT_TRUE(server.wait_for_posts(1));
    ASSERT_TRUE(eventually([&] { return poster->pending_count() == 1; }));
    server.emit_action(server.posted().at(0).id, "default");
    ASSERT_TRUE(eventually([&] { return clicks().size() == 1; }));
    std::lock_guard lock(harness.platform->mutex);
    // No show or focus was even attempted, yet the event above still went out.
    EXPECT_TRUE(harness.platform->window_steps.empty());
}

TEST_F(NotificationCommandTest, AFloodOfUnansweredNotificationsHoldsNoWorkers)
{
    // Four blocking workers serve every command; a worker held per pending
    // notification would stall everything after the fourth.
    constexpr int COUNT = 200;
    std::vector<std::future<testing::Answer>> answers;
    // Uses invoke rather than call, so that all 200 requests are under way before the first answer
    // is awaited.
    for (int i = 0; i < COUNT; ++i)
        answers.push_back(harness.invoke("phase_three_show_notification",
                                         R"({"request":{"title":"t","body":"b","navigation":{"view":"workspace"}}})"));
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(DEADLINE), std::future_status::ready);
        EXPECT_EQ(answer.get().body, "null");
    }
    // An unrelated command must still find a free worker while the notifications stay unanswered.
    EXPECT_EQ(harness.call("phase_three_copy_text", R"({"text":"still here"})").body, "null");
    ASSERT_TRUE(server.wait_for_posts(COUNT));
    // All 200 stay pending at once, so the poster tracks them without tying up the four workers.
    EXPECT_TRUE(eventually([&] { return poster->pending_count() == COUNT; }));
}

TEST(NotificationIcon, EveryNotificationCarriesTheApplicationsIconAsItsImage)
{
    testing::PrivateSessionBus bus;
    testing::FakeNotificationServer server{bus.address()};
    // Three by two pixels at four bytes each make 24 bytes, the size expected back in image_bytes.
    const std::vector<std::uint8_t> pixels(3 * 2 * 4, 0x7f);
    notifications::DbusNotificationPoster::Options options{bus.address(), "Quillmarrow"};
    options.icon = notifications::NotificationIcon{pixels.data(), 3, 2};
    testing::CommandHarness harness(std::make_shared<notifications::DbusNotificationPoster>(options));
    EXPECT_EQ(harness.call("phase_three_show_notification", R"({"title":"Run done","body":"b"})").body, "null");
    ASSERT_TRUE(server.wait_for_posts(1));
    auto posted = server.posted().at(0);
    // The image is the sole hint; without an icon the count is 0.
    EXPECT_EQ(posted.hints, 1u);
    EXPECT_EQ(posted.image_width, 3);
    EXPECT_EQ(posted.image_height, 2);
    EXPECT_EQ(posted.image_bytes, pixels.size());
}

// The poster can be built with an address that leads nowhere; the failure appears as the command's
// answer when it posts.
TEST(NotificationWithoutService, NoBusIsAnOperationFailure)
{
    testing::CommandHarness harness(std::make_shared<notifications::DbusNotificationPoster>(
        notifications::DbusNotificationPoster::Options{"unix:path=/nonexistent/bus", "Quillmarrow"}));
    EXPECT_EQ(harness.call("phase_three_show_notification", R"({"title":"t","body":"b"})").body, OS_FAILED);
}

TEST(NotificationWithoutService, AServiceThatGoesAwayTakesItsPendingNotifications)
{
    testing::PrivateSessionBus bus;
    auto poster = std::make_shared<notifications::DbusNotificationPoster>(
        notifications::DbusNotificationPoster::Options{bus.address(), "Quillmarrow"});
    testing::CommandHarness harness(poster);
    {
        testing::FakeNotificationServer server(bus.address());
        harness.call("phase_three_show_notification", R"({"title":"t","body":"b","navigation":{"view":"workspace"}})");
        ASSERT_TRUE(server.wait_for_posts(1));
        ASSERT_TRUE(eventually([&] { return poster->pending_count() == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return poster->pending_count() == 0; }));
}

TEST(NotificationWithoutService, ABusThatDiesTakesEveryPendingNotificationWithIt)
{
    // Held in an optional so the test can destroy the bus partway through, while the poster,
    // harness and server still exist.
    std::optional<testing::PrivateSessionBus> bus(std::in_place);
    auto poster = std::make_shared<notifications::DbusNotificationPoster>(
        notifications::DbusNotificationPoster::Options{bus->address(), "Quillmarrow"});
    testing::CommandHarness harness(poster);
    testing::FakeNotificationServer server(bus->address());
    for (int i = 0; i < 3; ++i)
        harness.call("phase_three_show_notification", R"({"title":"t","body":"b","navigation":{"view":"workspace"}})");
    ASSERT_TRUE(server.wait_for_posts(3));
    ASSERT_TRUE(eventually([&] { return poster->pending_count() == 3; }));
    // The connection's thread ends with the bus: what it held, posted or
    // still queued, is given back.
    bus.reset();
    // No closing signal can arrive any more, so the count reaches 0 only if the poster notices the
    // lost connection itself.
    EXPECT_TRUE(eventually([&] { return poster->pending_count() == 0; }));
}

}  // namespace
}  // namespace qm
