// Groups of agents: saving, a message answered by each member in turn (one
// failing to start), stop, and the detail.

#include "agent_fixture.h"

#include "personal_agents/agent_groups.h"
#include "personal_agents/chat_log.h"
#include "personal_agents/personal_agent_requests.h"

#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Drives agent groups through JSON requests and checks the replies, the chat logs on disk and the
// announced states. A send-group request answers while the members are still to work, so the tests
// wait for the group's entry to leave group_runs before they read the logs. This helper turns a
// failure into a JSON string with the error text, so one comparison serves both outcomes: nullptr
// for success without data, a text for a refusal.
json::value request(AgentFixture& fixture, json::object body)
{
    auto reply = handle_personal_agent_request(fixture.service, fixture.environment, body);
    return reply ? *reply : json::value(reply.error());
}

// The run is over when its entry has left group_runs. A group that was never started counts as
// idle at once, so this belongs after a successful send-group. The deadline makes a stuck member
// fail the test instead of hanging it.
bool wait_idle(AgentFixture& fixture, const std::string& group)
{
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The lock is held by a temporary that ends with the condition, so the run can remove its
        // entry during the sleep.
        if (!fixture.service->group_runs.lock()->contains(group))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(AgentGroups, SaveKeepsDistinctSortedMembers)
{
    AgentFixture fixture;
    auto a = fixture.create("A");
    auto b = fixture.create("B");
    // Four entries name two agents, b twice and a once more in braces. Each must be saved once,
    // and the name without its outer spaces.
    auto saved = request(fixture, json::object{{"operation", "save-group"},
                                               {"name", " Pair "},
                                               {"memberIds", json::array{b, a, b, "{" + a + "}"}}});
    ASSERT_TRUE(saved.is_object()) << saved;
    EXPECT_EQ(saved.at("name"), "Pair");
    EXPECT_EQ(saved.at("memberIds"), (json::array{std::min(a, b), std::max(a, b)}));
    // Nine is one above the upper limit and the single member further down one below the lower.
    // All of them exist, so only their number can be refused.
    json::array nine;
    for (int i = 0; i < 9; ++i)
        nine.push_back(json::value(fixture.create("M" + std::to_string(i))));
    EXPECT_EQ(request(fixture, json::object{{"operation", "save-group"}, {"name", "Big"}, {"memberIds", nine}}),
              "Choose between two and eight agents.");
    EXPECT_EQ(request(fixture,
                      json::object{{"operation", "save-group"}, {"name", "Solo"}, {"memberIds", json::array{a}}}),
              "Choose between two and eight agents.");
    // Only the pair is there: the refused saves have stored nothing.
    EXPECT_EQ(request(fixture, json::object{{"operation", "groups"}}).as_array().size(), 1u);
}

TEST(AgentGroups, MembersAnswerInOrderAndAFailedStartIsRecorded)
{
    AgentFixture fixture;
    ScopedVariable reply("FAKE_ACP_REPLY", "hi");
    auto a = fixture.create("A");
    auto b = fixture.create("B");
    auto c = fixture.create("C");
    auto group = request(fixture, json::object{{"operation", "save-group"},
                                               {"name", "Trio"},
                                               {"memberIds", json::array{a, b, c}}});
    std::string id(group.at("id").as_string());
    // Members are saved sorted by id and not as given, so the order of turns is taken from the
    // reply.
    std::vector<std::string> order(group.at("memberIds").as_array().size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = group.at("memberIds").at(i).as_string();
    // The second member's runtime cannot start any more.
    auto second = fixture.data / "agents" / order[1] / "settings.json";
    auto settings = json::parse(read_file(second)).as_object();
    // The bad value goes straight into the settings file of an agent already saved, so it is met
    // only when the member's turn comes.
    settings["reasoningEffort"] = "bogus";
    ASSERT_TRUE(write_settings_atomically(second, settings));

    EXPECT_EQ(request(fixture, json::object{{"operation", "send-group"}, {"id", id}, {"message", " hello all "}}),
              nullptr);
    // The request has only started the run; the logs are complete once it has ended.
    ASSERT_TRUE(wait_idle(fixture, id));
    auto chat = *read_chat_log(fixture.data / "agent-groups" / id / "chat.jsonl");
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& record : chat)
        seen.emplace_back(record.at("role").as_string(),
                          record.at("authorId").is_string() ? std::string(record.at("authorId").as_string()) : "");
    // The group's message once, then each member's answer in order.
    std::vector<std::pair<std::string, std::string>> expected{{"user", ""},
                                                              {"assistant", order[0]},
                                                              {"error", order[1]},
                                                              {"assistant", order[2]}};
    // The failed start takes the member's place as an error record, and the third member still
    // answers.
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(chat[0].at("text"), "hello all");
    EXPECT_EQ(chat[2].at("text"), "Choose a supported reasoning effort for Hermes.");
    // The message also reaches the member's own chat log, trimmed in the same way.
    EXPECT_EQ(read_chat_log(fixture.data / "agents" / order[0] / "chat.jsonl")->at(0).at("text"), "hello all");
    auto detail = request(fixture, json::object{{"operation", "group-detail"}, {"id", id}});
    EXPECT_EQ(detail.at("working"), false);
    // The group's preview follows its last record.
    EXPECT_EQ(detail.at("group").at("preview"), "hi");
    // The run's start and end, and between them each member's turn in the group.
    auto states = fixture.announced.states();
    // Calling front or back on an empty list is undefined, so the size is asserted first.
    ASSERT_GE(states.size(), 2u);
    // The group's own states name no agent, hence the dash before the slash.
    EXPECT_EQ(states.front(), "-/" + id + ":working");
    EXPECT_EQ(states.back(), "-/" + id + ":idle");
    // This includes the member that failed to start, whose turn must also end as idle.
    for (const auto& member : order)
        EXPECT_NE(std::find(states.begin(), states.end(), member + "/" + id + ":idle"), states.end()) << member;
}

TEST(AgentGroups, StopEndsTheCurrentMemberAndStartsNoOther)
{
    AgentFixture fixture;
    auto a = fixture.create("A");
    auto b = fixture.create("B");
    auto group = request(fixture,
                         json::object{{"operation", "save-group"}, {"name", "Pair"}, {"memberIds", json::array{a, b}}});
    std::string id(group.at("id").as_string());
    ASSERT_EQ(request(fixture, json::object{{"operation", "send-group"}, {"id", id}, {"message", "hang"}}), nullptr);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool streaming = false;
    // Waits until a message carries the streaming member, so the stop meets a turn under way and
    // not one about to begin.
    while (!streaming && std::chrono::steady_clock::now() < deadline) {
        auto detail = request(fixture, json::object{{"operation", "group-detail"}, {"id", id}});
        for (const auto& message : detail.at("messages").as_array())
            streaming = streaming || message.as_object().contains("streaming");
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(streaming);
    // A message sent during a run is refused and not queued; the record count at the end would
    // show it otherwise.
    EXPECT_EQ(request(fixture, json::object{{"operation", "send-group"}, {"id", id}, {"message", "again"}}),
              "This group is already working.");
    EXPECT_EQ(request(fixture, json::object{{"operation", "stop-group"}, {"id", id}}), nullptr);
    ASSERT_TRUE(wait_idle(fixture, id));
    auto chat = *read_chat_log(fixture.data / "agent-groups" / id / "chat.jsonl");
    // The stop is the last record, so nothing was added to the log after it.
    ASSERT_EQ(chat.back().at("role"), "error");
    EXPECT_EQ(chat.back().at("text"), "Stopped by you.");
    // The second member never started.
    EXPECT_EQ(chat.size(), 3u);
}

}  // namespace
}  // namespace qm::testing
