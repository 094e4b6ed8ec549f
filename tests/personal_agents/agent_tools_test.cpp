// The per-turn tool endpoint over real HTTP on 127.0.0.1, and the tools
// behind it.

#include "agent_fixture.h"

#include "personal_agents/agent_tools.h"
#include "personal_agents/chat_log.h"
#include "personal_agents/tool_endpoint.h"
#include "support/app_process.h"

#include <atomic>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

json::value parsed(const HttpResponse& response)
{
    json::error_code error;
    auto value = json::parse(response.body, error);
    return error ? json::value("status " + std::to_string(response.status) + ": " + response.body) : value;
}

struct EndpointFixture : AgentFixture {
    std::string id = create("Ada");
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<AgentToolEndpoint> endpoint;

    explicit EndpointFixture(std::chrono::milliseconds head_deadline = AGENT_TOOL_HEAD_DEADLINE)
    {
        auto settings = load_agent_settings(data.path(), id)->as_object();
        endpoint = std::move(
            *start_agent_tool_endpoint(*service, environment, settings, std::nullopt, 0, stop, head_deadline));
    }

    HttpResponse post(const std::string& body, std::map<std::string, std::string> headers = {},
                      const std::string& target = "/tool", const std::string& method = "POST")
    {
        if (!headers.contains("Authorization"))
            headers["Authorization"] = "Bearer " + endpoint->token();
        return http_request(endpoint->port(), method, target, headers, body);
    }

    json::value call(const std::string& name, json::object arguments = {})
    {
        auto response = post(json::serialize(json::object{{"name", name}, {"arguments", arguments}}));
        EXPECT_EQ(response.status, 200);
        return parsed(response);
    }
};

TEST(AgentToolEndpoint, RefusesWhatIsNotTheTurnsOwnCall)
{
    EndpointFixture fixture;
    const std::string good = R"({"name":"read_memory"})";
    struct Case {
        std::map<std::string, std::string> headers;
        std::string target;
        std::string method;
    };
    std::vector<Case> refused{
        {{{"Authorization", "bearer " + fixture.endpoint->token()}}, "/tool", "POST"},
        {{{"Authorization", "Bearer 0b0a8a2e-6a3c-4e7f-9d7b-1c2d3e4f5a6b"}}, "/tool", "POST"},
        {{{"Authorization", "Bearer " + fixture.endpoint->token()}, {"Origin", "http://127.0.0.1"}}, "/tool", "POST"},
        {{}, "/tool?x=1", "POST"},
        {{}, "/tool/", "POST"},
        {{}, "/tool", "GET"},
    };
    for (const auto& c : refused) {
        auto response = fixture.post(good, c.headers, c.target, c.method);
        EXPECT_EQ(response.status, 403) << c.target << " " << c.method;
        EXPECT_EQ(response.body, "Unauthorized");
    }
    auto lower_name = fixture.post(good, {{"authorization", "Bearer " + fixture.endpoint->token()}});
    EXPECT_EQ(lower_name.status, 200);

    std::string padded = R"({"name":"read_memory","pad":")";
    padded += std::string(64'000 - padded.size() - 2, 'x') + "\"}";
    ASSERT_EQ(padded.size(), 64'000u);
    EXPECT_EQ(parsed(fixture.post(padded)).at("ok"), true);
    EXPECT_EQ(parsed(fixture.post(padded + " ")),
              json::parse(R"({"error":"The tool request is too large.","ok":false})"));
    EXPECT_EQ(parsed(fixture.post("")), json::parse(R"({"error":"Invalid tool request.","ok":false})"));
    EXPECT_EQ(parsed(fixture.post("[]")), json::parse(R"({"error":"Unknown agent tool.","ok":false})"));

    // Once the turn stops, the endpoint goes away.
    *fixture.stop = true;
    fixture.endpoint.reset();
    EXPECT_EQ(http_request(0, "POST", "/tool").status, 0);
}

// The endpoint serves one connection at a time. A client without the token
// that trickles its head, each byte well within any single read's wait,
// loses the connection at the head's deadline, and the turn's own call is
// answered meanwhile.
TEST(AgentToolEndpoint, AClientThatTricklesItsHeadCannotHoldTheEndpoint)
{
    EndpointFixture fixture(std::chrono::milliseconds(300));
    RawConnection trickle(fixture.endpoint->port());
    ASSERT_TRUE(trickle.send("P"));
    std::atomic<bool> closed{false};
    std::thread slow([&] {
        closed = trickle.trickle_until_closed("OST /tool HTTP/1.1\r\nX-Pad: ", std::chrono::milliseconds(20),
                                              std::chrono::seconds(60));
    });
    auto memory = fixture.post(R"({"name":"read_memory"})");
    slow.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(memory.status, 200);
    EXPECT_EQ(parsed(memory).at("ok"), true);
}

// Local processes without the token that connect and send nothing, more of
// them than one, hold only their own connections: the turn's call is
// answered while every one of them is still open and unanswered, well before
// the head deadline that would close them.
TEST(AgentToolEndpoint, SilentClientsWithoutTheTokenDoNotHoldBackACall)
{
    EndpointFixture fixture;
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<RawConnection>(fixture.endpoint->port()));
        ASSERT_TRUE(silent.back()->connected());
    }
    ASSERT_TRUE(silent.back()->send("POST /tool HTTP/1.1\r\n"));
    for (int call = 0; call < 3; ++call) {
        auto memory = fixture.post(R"({"name":"read_memory"})");
        EXPECT_EQ(memory.status, 200);
        EXPECT_EQ(parsed(memory).at("ok"), true);
    }
    for (std::size_t i = 0; i < silent.size(); ++i)
        EXPECT_TRUE(silent[i]->untouched())
            << "silent connection " << i << " was closed before the calls were answered";
}

TEST(AgentTools, RememberAndReadMemoryWithinTheLimit)
{
    EndpointFixture fixture;
    EXPECT_EQ(fixture.call("remember", {{"note", "  likes tea  "}}),
              json::parse(R"({"ok":true,"value":{"remembered":true}})"));
    auto memory = fixture.call("read_memory");
    EXPECT_EQ(memory.at("value").at("content"), (std::string(INITIAL_MEMORY) + "\n- likes tea\n").c_str());
    EXPECT_EQ(fixture.call("remember", {{"note", "   "}}).at("error"), "Enter a valid note (up to 4000 characters).");

    auto path = fixture.data / "agents" / fixture.id / "files" / "MEMORY.md";
    write_file(path, std::string(MAX_MEMORY_FILE - 14, 'm'));
    EXPECT_EQ(fixture.call("remember", {{"note", "0123456789"}}).at("ok"), true);
    EXPECT_EQ(fs::file_size(path), MAX_MEMORY_FILE);
    EXPECT_EQ(fixture.call("read_memory").at("ok"), true);
    EXPECT_EQ(fixture.call("remember", {{"note", "x"}}).at("error"), "Organize MEMORY.md before adding more notes.");
    write_file(path, std::string(MAX_MEMORY_FILE + 1, 'm'));
    EXPECT_EQ(fixture.call("read_memory").at("error"),
              "Memory is too large. Read and organize MEMORY.md using file tools.");
    fs::remove(path);
    EXPECT_EQ(fixture.call("remember", {{"note", "x"}}).at("error"), "The file does not exist.");
    EXPECT_FALSE(fs::exists(path));
}

TEST(AgentTools, ShowListAndRoutines)
{
    EndpointFixture fixture;
    auto other = fixture.create("Grace");
    auto agents = fixture.call("list_agents").at("value").as_array();
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].at("name"), "Grace");
    EXPECT_EQ(agents[0].at("status"), "idle");
    EXPECT_EQ(fixture.call("message_agent", {{"agentId", fixture.id}, {"message", "hi"}}).at("error"),
              "Choose another agent.");

    EXPECT_EQ(fixture.call("show_browser", {{"url", "example.com"}}).at("error"), "Enter an HTTP or HTTPS URL.");
    EXPECT_EQ(fixture.call("show_browser", {{"url", "ftp://example.com/"}}).at("error"),
              "Enter an HTTP or HTTPS URL without credentials.");
    EXPECT_EQ(fixture.call("show_browser", {{"url", "https://user:pw@example.com/"}}).at("error"),
              "Enter an HTTP or HTTPS URL without credentials.");
    ASSERT_EQ(fixture.call("show_browser", {{"url", "https://example.com/"}}).at("ok"), true);
    auto first = fixture.service->presentations.lock()->at(fixture.id);
    ASSERT_EQ(fixture.call("show_browser", {{"url", "https://example.com/"}}).at("ok"), true);
    auto second = fixture.service->presentations.lock()->at(fixture.id);
    EXPECT_NE(first.at("revision"), second.at("revision"));
    EXPECT_EQ(second.at("kind"), "browser");
    EXPECT_EQ(fixture.call("show_document", {{"path", "../settings.json"}}).at("error"),
              "Choose a file inside this agent's files folder.");
    EXPECT_EQ(fixture.call("show_document", {{"path", "MEMORY.md"}}).at("ok"), true);

    json::object routine{{"name", "Tea"},
                         {"prompt", "Remind me"},
                         {"scheduleKind", "interval"},
                         {"scheduleValue", "60"}};
    auto saved = fixture.call("save_routine", routine);
    ASSERT_EQ(saved.at("ok"), true) << saved;
    EXPECT_EQ(saved.at("value").at("targetId"), fixture.id.c_str());
    EXPECT_EQ(fixture.call("save_routine", routine).at("value"), saved.at("value"));
    EXPECT_EQ(fixture.call("list_routines").at("value").as_array().size(), 1u);
    EXPECT_EQ(fixture.call("set_routine_enabled", {{"id", other}, {"enabled", false}}).at("error"),
              "Choose a routine belonging to this conversation.");
    EXPECT_EQ(fixture.call("set_routine_enabled", {{"id", saved.at("value").at("id")}, {"enabled", false}}).at("value"),
              (json::object{{"enabled", false}, {"id", saved.at("value").at("id")}}));
    auto chat = *read_chat_log(fixture.data / "agents" / fixture.id / "chat.jsonl");
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[0].at("role"), "activity");
    EXPECT_EQ(chat[1].at("text"),
              ("Routine " + std::string(saved.at("value").at("id").as_string()) + ": paused").c_str());
    EXPECT_EQ(fixture.call("nope").at("error"), "Unknown agent tool.");
}

}  // namespace
}  // namespace qm::testing
