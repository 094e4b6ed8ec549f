// The agents bridge over a stand-in access that serves fixed records and
// records the requests it is asked to run, so that every cap, cut and check
// shows on a small fixture. The access over the real personal agents is
// exercised end to end in tests/e2e/companion_e2e_test.cpp.

#include "companion/companion_agents.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::companion {
namespace {

namespace json = boost::json;

// The three ids differ in their first digit only, so a mix-up between agent, member and group
// shows in a comparison.
const std::string AGENT = "0b5f3a1e-7c2d-4e8f-9a6b-1c2d3e4f5a6b";
const std::string MEMBER = "1b5f3a1e-7c2d-4e8f-9a6b-1c2d3e4f5a6b";
const std::string GROUP = "2b5f3a1e-7c2d-4e8f-9a6b-1c2d3e4f5a6b";

json::value agent(const std::string& id, const std::string& updated, const std::string& status = "idle")
{
    return json::object{{"id", id},
                        {"name", "Agent " + id.substr(0, 4)},
                        {"updatedAt", updated},
                        {"status", status},
                        {"runtime", "hermes"},
                        {"face", json::object{{"color", "#A1B2C3"}, {"shape", "bean"}}}};
}

// Makes an approval whose options are named o0 up to one less than the count: with 2 options, "o1"
// exists and "o9" does not.
json::value approval(const std::string& id, int options)
{
    json::array list;
    for (int i = 0; i < options; ++i)
        list.push_back(json::object{{"optionId", "o" + std::to_string(i)}, {"name", "Allow"}, {"kind", "allow_once"}});
    return json::object{{"id", id}, {"title", "Run tests?"}, {"options", list}};
}

// Holds the records that the access serves and the requests it receives. Tests change the fields
// between calls to set up the next situation.
struct Fake {
    std::vector<json::value> agents{agent(AGENT, "2026-01-02", "busy"), agent(MEMBER, "2026-01-01", "error")};
    // The fixture has flaws on purpose: one member id belongs to no agent, and the second group's
    // id is not a UUID.
    std::vector<json::value> groups{json::object{{"id", GROUP},
                                                 {"name", "Pair"},
                                                 {"updatedAt", "2026-01-03"},
                                                 {"memberIds", json::array{MEMBER, "missing", AGENT}}},
                                    json::object{{"id", "not-a-uuid"}, {"name", "Broken"}}};
    std::set<std::string> working{GROUP};
    // Null until a test fills it in, so tests that go through agent-detail or the checks on one
    // agent must set it first.
    json::value agent_detail;
    std::vector<std::string> requests;

    // The callbacks capture this and read the fields when called, so later changes to the fixture
    // are seen without a new access. The Fake must therefore outlive the access and stay in place.
    PersonalAgentAccess access()
    {
        PersonalAgentAccess access;
        access.list_agents = [this]() -> Result<std::vector<json::value>, std::string> { return agents; };
        access.list_groups = [this]() -> Result<std::vector<json::value>, std::string> { return groups; };
        access.working_groups = [this]() -> std::optional<std::set<std::string>> { return working; };
        access.agent_detail = [this](const std::string& id) -> Result<json::value, std::string> {
            // Only AGENT has a detail. MEMBER appears in the list but is not found here, which
            // gives the write test an agent that fails its lookup.
            if (id != AGENT)
                return tl::unexpected(std::string("The agent was not found."));
            return agent_detail;
        };
        // The id is ignored and the first group is always returned, so groups must not be empty
        // when this is called. Its approval r2 belongs to MEMBER, not to the group.
        access.group_detail = [this](const std::string& id) -> Result<json::value, std::string> {
            return json::value(json::object{{"group", groups[0]},
                                            {"working", false},
                                            {"messages", json::array{}},
                                            {"approvals", json::array{json::object{{"agentId", MEMBER},
                                                                                   {"agentName", "Member"},
                                                                                   {"approval", approval("r2", 2)}}}}});
        };
        access.request = [this](const json::object& request) -> Result<json::value, std::string> {
            // Requests are kept as serialized text, so a test can compare the exact members and
            // their order.
            requests.push_back(json::serialize(request));
            return json::value(nullptr);
        };
        return access;
    }
};

TEST(CompanionAgents, ListsAgentsAndGroupsNewestFirst)
{
    Fake fake;
    auto access = fake.access();
    auto list = companion_agents_handler(access, "list", "", {}).value().at("agents").as_array();
    // Two agents and one group remain, as the group with the broken id is left out. Sorted by
    // updatedAt, the group of 3 January comes first, then AGENT, then MEMBER.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("kind"), "group");
    EXPECT_EQ(list[0].at("status"), "working");
    EXPECT_TRUE(list[0].at("runtime").is_null());
    // The unknown member is dropped, and the others keep the order of memberIds, so MEMBER stands
    // before AGENT.
    ASSERT_EQ(list[0].at("members").as_array().size(), 2u);
    EXPECT_EQ(list[0].at("members").at(0).at("id"), MEMBER.c_str());
    EXPECT_EQ(list[1].at("id"), AGENT.c_str());
    // The record says "busy", which is not passed on: it is shown as "idle", while "error" below
    // is kept.
    EXPECT_EQ(list[1].at("status"), "idle");
    EXPECT_EQ(list[1].at("color"), "#A1B2C3");
    EXPECT_EQ(list[1].at("face").at("seed"), AGENT.c_str());
    EXPECT_EQ(list[1].at("face").at("eyes"), "auto");
    EXPECT_EQ(list[2].at("status"), "error");

    // G is not a hex digit, so the colour is refused: the agent falls back to the default colour
    // and the face's own colour becomes empty.
    fake.agents[0].as_object()["face"] = json::object{{"color", "#12345G"}};
    list = companion_agents_handler(access, "list", "", {}).value().at("agents").as_array();
    EXPECT_EQ(list[1].at("color"), "#79e2bb");
    EXPECT_EQ(list[1].at("face").at("color"), "");
    fake.agents.clear();
    fake.groups.clear();
    EXPECT_TRUE(companion_agents_handler(access, "list", "", {}).value().at("agents").as_array().empty());
}

TEST(CompanionAgents, ADetailIsBoundedAndShowsItsApprovals)
{
    Fake fake;
    json::array messages;
    // 101 messages are one more than the cap. Even numbers have the role "tool" and odd ones
    // "assistant".
    for (int i = 0; i < 101; ++i)
        messages.push_back(
            json::object{{"id", std::to_string(i)}, {"role", i % 2 ? "assistant" : "tool"}, {"text", "t"}});
    fake.agent_detail = json::object{{"agent", agent(AGENT, "x", "working")},
                                     {"messages", messages},
                                     {"approval", approval("r1", 2)},
                                     {"relatedApprovals", json::array{}}};
    auto access = fake.access();
    auto detail = companion_agents_handler(access, "agent-detail", AGENT, {}).value();
    EXPECT_EQ(detail.at("messages").as_array().size(), 100u);
    // The oldest message is the one dropped, so the list begins at id 1. The next one, id 2, has
    // the role "tool", which is shown as "activity".
    EXPECT_EQ(detail.at("messages").at(0).at("id"), "1");
    EXPECT_EQ(detail.at("messages").at(1).at("role"), "activity");
    EXPECT_EQ(detail.at("historyTruncated"), true);
    // The record says "working", but an open approval turns the status into "waiting".
    EXPECT_EQ(detail.at("agent").at("status"), "waiting");
    EXPECT_EQ(detail.at("approvals").at(0).at("canRespond"), true);

    // 16,001 UTF-16 units: an emoji would straddle the cut and is left out.
    std::string text = std::string(15'999, 'a') + "\xF0\x9F\x98\x80";
    fake.agent_detail.as_object()["messages"] = json::array{json::object{{"text", text}}};
    fake.agent_detail.as_object()["approval"] = approval("r1", 17);
    detail = companion_agents_handler(access, "agent-detail", AGENT, {}).value();
    EXPECT_EQ(detail.at("messages").at(0).at("text").as_string().size(), 15'999u);
    // There is a single message now, so cutting its text is enough to set the flag.
    EXPECT_EQ(detail.at("historyTruncated"), true);
    EXPECT_EQ(detail.at("approvals").at(0).at("options").as_array().size(), 16u);
    // With 17 options the list is cut to 16, and an approval that is not shown whole cannot be
    // answered.
    EXPECT_EQ(detail.at("approvals").at(0).at("canRespond"), false);
}

TEST(CompanionAgents, WritesRunOnlyAfterEveryCheck)
{
    Fake fake;
    fake.agent_detail = json::object{{"agent", agent(AGENT, "x")}, {"approval", approval("r1", 2)}};
    auto access = fake.access();
    struct Case {
        std::string operation;
        std::string id;
        std::string body;
        std::string result;  // "accepted" or the error
    };
    // The rows take the checks one at a time. An id in braces is accepted as the same UUID. The
    // last row has both a bad id and an unknown action and gets the id error, so the id is checked
    // first. For group-approve, agentId names the member whose approval it is.
    const Case cases[] = {
        {"agent-send", "{" + AGENT + "}", R"({"message":"  hello  "})", "accepted"},
        {"agent-send", AGENT, R"({"message":"   "})", "Enter a valid message (up to 32000 characters)."},
        {"agent-send", AGENT, R"({"message":")" + std::string(8'001, 'm') + "\"}",
         "Use a message of up to 8,000 characters."},
        {"group-send", GROUP, R"({"message":"hi"})", "accepted"},
        {"agent-stop", MEMBER, "{}", "The agent was not found."},
        {"agent-stop", AGENT, "{}", "accepted"},
        {"group-stop", GROUP, "{}", "accepted"},
        {"agent-approve", AGENT, R"({"agentId":")" + AGENT + R"(","requestId":"r1","optionId":"o1"})", "accepted"},
        {"agent-approve", AGENT, R"({"agentId":")" + AGENT + R"(","requestId":"r1","optionId":"o9"})",
         "This approval is no longer available in this conversation. Refresh and try again."},
        {"agent-approve", AGENT, R"({"agentId":"x","requestId":"r1","optionId":"o1"})",
         "The agent identifier is invalid."},
        {"agent-approve", AGENT, R"({"agentId":")" + AGENT + R"(","optionId":"o1"})",
         "Enter a valid requestId (up to 256 characters)."},
        {"group-approve", GROUP, R"({"agentId":")" + MEMBER + R"(","requestId":"r2","optionId":"o0"})", "accepted"},
        {"agent-dance", AGENT, "{}", "Unsupported mobile agent action."},
        {"agent-dance", "nope", "{}", "The agent identifier is invalid."},
    };
    for (const auto& c : cases) {
        fake.requests.clear();
        auto result = companion_agents_handler(access, c.operation, c.id, json::parse(c.body).as_object());
        // The body is cut to 80 characters in the failure message, since one row carries a message
        // of 8,001.
        EXPECT_EQ(result ? "accepted" : result.error(), c.result) << c.operation << " " << c.body.substr(0, 80);
        // An accepted write reaches the access exactly once and a refused one not at all, so a
        // check that ran after the request would show here.
        EXPECT_EQ(fake.requests.size(), result ? 1u : 0u) << c.operation;
    }
    fake.requests.clear();
    companion_agents_handler(access, "agent-send", AGENT, json::parse(R"({"message":"  hello  "})").as_object());
    // The message arrives trimmed, and the operation has lost its "agent-" prefix.
    EXPECT_EQ(fake.requests.at(0), R"({"operation":"send","id":")" + AGENT + R"(","message":"hello"})");
    fake.requests.clear();
    companion_agents_handler(
        access, "group-approve", GROUP,
        json::parse(R"({"agentId":")" + MEMBER + R"(","requestId":"r2","optionId":"o0"})").as_object());
    // The approval is sent to the member agent and not to the group through which it was answered.
    EXPECT_EQ(fake.requests.at(0),
              R"({"operation":"approve","id":")" + MEMBER + R"(","requestId":"r2","optionId":"o0"})");
    // The emoji takes two UTF-16 units, so "a" and the emoji make 3, over the limit of 2, and the
    // cut falls back to "a". The whole text counts 1 + 2 + 1 = 4.
    EXPECT_EQ(cut_utf16("a\xF0\x9F\x98\x80"
                        "b",
                        2),
              "a");
    EXPECT_EQ(utf16_length("a\xF0\x9F\x98\x80"
                           "b"),
              4u);
}

}  // namespace
}  // namespace qm::companion
