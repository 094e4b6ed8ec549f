// Personal agents over the bridge of the real executable, with the SDK-built
// fake runtime installed as `hermes` and `goose` on a private PATH (neither
// real runtime can be installed here).

#include "personal_agents/fake_runtime.h"
#include "support/app_process.h"
#include "support/temp_dir.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace beast = boost::beast;
namespace net = boost::asio;
using namespace std::chrono_literals;

// The "personal-agent-message" events of the event socket.
class AgentEvents {
public:
    AgentEvents(int port, const std::string& token)
    {
        net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        beast::get_lowest_layer(socket_).connect(endpoint);
        timeval limit{30, 0};
        ::setsockopt(beast::get_lowest_layer(socket_).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        socket_.handshake("127.0.0.1:" + std::to_string(port), "/events?token=" + token);
    }

    // The payload of the next agent message whose entry satisfies `wanted`;
    // null when none arrives in time.
    template <class Fn>
    json::value next(Fn wanted)
    {
        for (int i = 0; i < 500; ++i) {
            beast::flat_buffer buffer;
            beast::error_code failure;
            socket_.read(buffer, failure);
            if (failure)
                return nullptr;
            auto event = json::parse(beast::buffers_to_string(buffer.data()));
            if (event.at("event") != "personal-agent-message")
                continue;
            seen.push_back(event.at("payload"));
            if (wanted(event.at("payload").at("entry").as_object()))
                return event.at("payload");
        }
        return nullptr;
    }

    std::vector<json::value> seen;

private:
    net::io_context io_;
    beast::websocket::stream<net::ip::tcp::socket> socket_{io_};
};

json::value agents(AppProcess& app, const json::object& request)
{
    auto [status, value] = app.call("phase_agents_request", json::serialize(json::object{{"request", request}}));
    EXPECT_TRUE(status == 200 || status == 400) << status;
    return value;
}

auto role_is(const char* role)
{
    return [role](const json::object& entry) { return entry.at("role") == role && !entry.contains("streaming"); };
}

std::vector<json::value> log_entries(const fs::path& path)
{
    std::vector<json::value> entries;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        entries.push_back(json::parse(line));
    return entries;
}

bool process_gone_within(pid_t pid, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(PersonalAgentsOverTheBridge, ATurnStreamsAsksStopsAndSurvivesACrash)
{
    FakeRuntimes machine;
    TempDir data;
    auto environment = machine.environment();
    auto acp_log = machine.root / "acp.log";
    environment["FAKE_ACP_LOG"] = acp_log.string();
    environment["FAKE_ACP_STUBBORN"] = "1";
    auto app = std::make_unique<AppProcess>(data.path(), environment);
    ASSERT_TRUE(app->started());
    AgentEvents events(app->port(), app->token());

    auto runtimes = agents(*app, json::object{{"operation", "runtimes"}});
    ASSERT_EQ(runtimes.as_array().size(), 2u) << runtimes;
    EXPECT_EQ(runtimes.at(0).at("ready"), true);
    EXPECT_EQ(runtimes.at(1).at("id"), "goose");
    EXPECT_EQ(runtimes.at(1).at("ready"), true);
    auto models = agents(*app, json::object{{"operation", "models"}, {"runtime", "goose"}});
    EXPECT_EQ(models.at("currentModelId"), "fake-small") << models;

    auto saved = agents(*app, json::object{
                                  {"operation", "save"},
                                  {"draft", json::object{{"name", "Ada"},
                                                         {"runtime", "hermes"},
                                                         {"face", json::object{{"locked", false},
                                                                               {"shape", "round"},
                                                                               {"eyes", "dots"}}}}}});
    ASSERT_TRUE(saved.is_object()) << saved;
    std::string id(saved.at("id").as_string());
    auto chat_log = data / "agents" / id / "chat.jsonl";

    // A streamed reply: partial snapshots with the final record's id, then the record.
    EXPECT_EQ(agents(*app, json::object{{"operation", "send"}, {"id", id}, {"message", "please stream"}}), nullptr);
    auto reply = events.next(role_is("assistant"));
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.at("agentId"), id.c_str());
    EXPECT_EQ(reply.at("groupId"), nullptr);
    EXPECT_EQ(reply.at("entry").at("text"), "Hello, I amstreaming.");
    bool streamed = false;
    for (const auto& seen : events.seen)
        if (seen.at("entry").as_object().contains("streaming")) {
            streamed = true;
            EXPECT_EQ(seen.at("entry").at("id"), reply.at("entry").at("id"));
        }
    EXPECT_TRUE(streamed);
    auto logged = log_entries(chat_log);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1], reply.at("entry"));

    // A permission request is answered through approve.
    ASSERT_EQ(agents(*app, json::object{{"operation", "send"}, {"id", id}, {"message", "ask permission"}}), nullptr);
    json::value approval = nullptr;
    for (int i = 0; i < 300 && approval.is_null(); ++i) {
        approval = agents(*app, json::object{{"operation", "detail"}, {"id", id}}).at("approval");
        if (approval.is_null())
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(approval.is_object());
    EXPECT_EQ(agents(*app, json::object{{"operation", "approve"},
                                        {"id", id},
                                        {"requestId", approval.at("id")},
                                        {"optionId", "allow"}}),
              nullptr);
    auto allowed = events.next(role_is("assistant"));
    ASSERT_TRUE(allowed.is_object());
    EXPECT_EQ(allowed.at("entry").at("text"), "Permission: allow.");

    // Stop ends a turn; the detail shows the streaming message exactly once.
    ASSERT_EQ(agents(*app, json::object{{"operation", "send"}, {"id", id}, {"message", "hang for a while"}}), nullptr);
    ASSERT_TRUE(events.next([](const json::object& entry) { return entry.contains("streaming"); }).is_object());
    auto detail = agents(*app, json::object{{"operation", "detail"}, {"id", id}});
    std::size_t streaming = 0;
    for (const auto& message : detail.at("messages").as_array())
        streaming += message.as_object().contains("streaming") ? 1 : 0;
    EXPECT_EQ(streaming, 1u);
    EXPECT_EQ(detail.at("agent").at("status"), "working");
    EXPECT_EQ(agents(*app, json::object{{"operation", "stop"}, {"id", id}}), nullptr);
    auto stopped = events.next(role_is("error"));
    ASSERT_TRUE(stopped.is_object());
    EXPECT_EQ(stopped.at("entry").at("text"), "Stopped by you.");

    // A crash of the application leaves a runtime behind; the next start ends it.
    ASSERT_EQ(agents(*app, json::object{{"operation", "send"}, {"id", id}, {"message", "hang again"}}), nullptr);
    ASSERT_TRUE(events.next([](const json::object& entry) { return entry.contains("streaming"); }).is_object());
    pid_t runtime = 0;
    for (const auto& entry : log_entries(acp_log))
        if (entry.as_object().contains("pid"))
            runtime = static_cast<pid_t>(entry.at("pid").to_number<int>());
    ASSERT_GT(runtime, 0);
    ::kill(app->pid(), SIGKILL);
    app->wait_exit(30s);
    EXPECT_EQ(::kill(runtime, 0), 0) << "the stubborn runtime outlives the crash";
    app.reset();
    app = std::make_unique<AppProcess>(data.path(), environment);
    ASSERT_TRUE(app->started());
    EXPECT_TRUE(process_gone_within(runtime, 30s));
    auto after = agents(*app, json::object{{"operation", "detail"}, {"id", id}});
    ASSERT_TRUE(after.is_object()) << after;
    EXPECT_EQ(after.at("agent").at("status"), "idle");
    EXPECT_GE(after.at("messages").as_array().size(), 7u);
    EXPECT_EQ(agents(*app, json::object{{"operation", "list"}}).as_array().size(), 1u);
}

TEST(PersonalAgentsOverTheBridge, RefusalsAreBareSentences)
{
    FakeRuntimes machine;
    TempDir data;
    AppProcess app(data.path(), machine.environment());
    ASSERT_TRUE(app.started());
    auto [status, value] = app.call("phase_agents_request", R"({"request":{"operation":"List"}})");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(value, "This agent operation is not supported.");
    auto [large_status, large] = app.call(
        "phase_agents_request",
        json::serialize(json::object{{"request", json::object{{"operation", "list"}, {"pad", std::string(64'000, 'x')}}}}));
    EXPECT_EQ(large_status, 400);
    EXPECT_EQ(large, "The agent request is too large.");
}

// The runtime starts the agent tool server from its session's list and calls
// `remember` in one turn and `read_memory` in the next: the fact outlives the
// first turn's endpoint, runtime and tool server.
TEST(PersonalAgentsOverTheBridge, AnAgentRemembersInOneTurnAndRecallsInTheNext)
{
    FakeRuntimes machine;
    TempDir data;
    AppProcess app(data.path(), machine.environment());
    ASSERT_TRUE(app.started());
    AgentEvents events(app.port(), app.token());
    json::object draft{{"name", "Ada"}, {"runtime", "goose"}};
    draft["face"] = json::object{{"locked", false}, {"shape", "round"}, {"eyes", "dots"}};
    json::object save{{"operation", "save"}};
    save["draft"] = std::move(draft);
    auto saved = agents(app, save);
    ASSERT_TRUE(saved.is_object()) << saved;
    std::string id(saved.at("id").as_string());

    EXPECT_EQ(agents(app, json::object{{"operation", "send"}, {"id", id}, {"message", "remember: the user likes green tea"}}),
              nullptr);
    auto remembered = events.next(role_is("assistant"));
    ASSERT_TRUE(remembered.is_object());
    EXPECT_EQ(remembered.at("entry").at("text"), R"({"remembered":true})");

    EXPECT_EQ(agents(app, json::object{{"operation", "send"}, {"id", id}, {"message", "recall"}}), nullptr);
    auto recalled = events.next(role_is("assistant"));
    ASSERT_TRUE(recalled.is_object());
    std::string memory(recalled.at("entry").at("text").as_string());
    EXPECT_NE(memory.find("\n- the user likes green tea"), std::string::npos) << memory;
}

}  // namespace
}  // namespace qm::testing
