// Personal agents over the bridge of the real executable, with the SDK-built
// fake runtime installed as `hermes` and `goose` on a private PATH (neither
// real runtime can be installed here).

#include "personal_agents/fake_runtime.h"
#include "support/app_process.h"
#include "support/http_test_server.h"
#include "support/missing_tool.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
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
    // Connects with blocking calls and passes the token in the query of the handshake. Tests build
    // this before sending a message, so the first events of a turn are not missed.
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
        // Bounds the number of events read, and events of other kinds use up the count too.
        for (int i = 0; i < 500; ++i) {
            beast::flat_buffer buffer;
            beast::error_code failure;
            socket_.read(buffer, failure);
            if (failure)
                return nullptr;
            auto event = json::parse(beast::buffers_to_string(buffer.data()));
            if (event.at("event") != "personal-agent-message")
                continue;
            // Stored before the test of `wanted`, so snapshots that were skipped on the way to a
            // final record can still be examined afterwards.
            seen.push_back(event.at("payload"));
            if (wanted(event.at("payload").at("entry").as_object()))
                return event.at("payload");
        }
        return nullptr;
    }

    std::vector<json::value> seen;

private:
    // Must stay declared before the socket, which is constructed from it and has to be destroyed
    // first.
    net::io_context io_;
    beast::websocket::stream<net::ip::tcp::socket> socket_{io_};
};

// Drops the status after checking that it is 200 or 400, so callers judge by the value: they
// expect null or data on success and a plain sentence on refusal.
json::value agents(AppProcess& app, const json::object& request)
{
    auto [status, value] = app.call("phase_agents_request", json::serialize(json::object{{"request", request}}));
    EXPECT_TRUE(status == 200 || status == 400) << status;
    return value;
}

// Saves an agent named `name` on `runtime`; its id, empty on failure.
std::string save_agent(AppProcess& app, const std::string& name, const std::string& runtime)
{
    json::object draft{{"name", name}, {"runtime", runtime}};
    draft["face"] = json::object{{"locked", false}, {"shape", "round"}, {"eyes", "dots"}};
    json::object save{{"operation", "save"}};
    save["draft"] = std::move(draft);
    auto saved = agents(app, save);
    // Only recorded as a failure, since the function returns a value; callers end the test when
    // the id is empty.
    EXPECT_TRUE(saved.is_object()) << saved;
    return saved.is_object() ? std::string(saved.at("id").as_string()) : std::string();
}

// Whether the agent's turn ends within a minute (its answer is announced
// before the turn is gone).
bool turn_ends(AppProcess& app, const std::string& id)
{
    // A reply that is not an object counts as still running, so a refused detail request leads to
    // a timeout and not to an exception.
    return wait_until(
        [&] {
            auto detail = agents(app, json::object{{"operation", "detail"}, {"id", id}});
            return detail.is_object() && detail.at("agent").at("status") != "working";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
}

// Matches finished records only: a partial snapshot can carry the same role but also has a
// "streaming" key. The pointer is captured as it is, so the argument must outlive the returned
// function, as string literals do.
auto role_is(const char* role)
{
    return [role](const json::object& entry) { return entry.at("role") == role && !entry.contains("streaming"); };
}

// Reads one JSON value per line. A file that can't be opened gives an empty list, while a line
// that isn't valid JSON throws.
std::vector<json::value> log_entries(const fs::path& path)
{
    std::vector<json::value> entries;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        entries.push_back(json::parse(line));
    return entries;
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. A zombie still
// answers it, so success here also needs the process to have been reaped by its parent.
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
    // Makes the fake runtime outlive the application's death, which the crash part at the end
    // depends on.
    environment["FAKE_ACP_STUBBORN"] = "1";
    // Held by pointer so that the application can be destroyed and started again on the same data
    // folder with the same environment.
    auto app = std::make_unique<AppProcess>(data.path(), environment);
    ASSERT_TRUE(app->started());
    AgentEvents events(app->port(), app->token());

    auto runtimes = agents(*app, json::object{{"operation", "runtimes"}});
    // Fatal because the checks below index both entries; goose is expected second.
    ASSERT_EQ(runtimes.as_array().size(), 2u) << runtimes;
    EXPECT_EQ(runtimes.at(0).at("ready"), true);
    EXPECT_EQ(runtimes.at(1).at("id"), "goose");
    EXPECT_EQ(runtimes.at(1).at("ready"), true);
    auto models = agents(*app, json::object{{"operation", "models"}, {"runtime", "goose"}});
    EXPECT_EQ(models.at("currentModelId"), "fake-small") << models;

    auto saved = agents(*app, json::object{{"operation", "save"},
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
    // role_is skips the partial snapshots, so this is the finished record; the snapshots passed on
    // the way remain in `events.seen`.
    auto reply = events.next(role_is("assistant"));
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.at("agentId"), id.c_str());
    // Null marks a message from a direct chat and not from a group.
    EXPECT_EQ(reply.at("groupId"), nullptr);
    // The text has no space between "am" and "streaming", and the comparison is exact.
    EXPECT_EQ(reply.at("entry").at("text"), "Hello, I amstreaming.");
    // Without this flag the loop would pass even if no snapshot had arrived.
    bool streamed = false;
    for (const auto& seen : events.seen)
        if (seen.at("entry").as_object().contains("streaming")) {
            streamed = true;
            EXPECT_EQ(seen.at("entry").at("id"), reply.at("entry").at("id"));
        }
    EXPECT_TRUE(streamed);
    // The log holds the user's message and the finished answer, so snapshots are not written to
    // it. It is read as soon as the event arrives, which means that the record must be on disk
    // before it is announced.
    auto logged = log_entries(chat_log);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1], reply.at("entry"));

    // A permission request is answered through approve.
    ASSERT_TRUE(turn_ends(*app, id));
    ASSERT_EQ(agents(*app, json::object{{"operation", "send"}, {"id", id}, {"message", "ask permission"}}), nullptr);
    // The approval stays null until the runtime asks, so the detail is polled up to 300 times with
    // 50 ms between tries, about 15 seconds plus the time of the calls.
    json::value approval = nullptr;
    for (int i = 0; i < 300 && approval.is_null(); ++i) {
        approval = agents(*app, json::object{{"operation", "detail"}, {"id", id}}).at("approval");
        if (approval.is_null())
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(approval.is_object());
    // The request id has to be the one from the pending approval, while the chosen option comes
    // back in the text of the answer below.
    EXPECT_EQ(agents(*app, json::object{{"operation", "approve"},
                                        {"id", id},
                                        {"requestId", approval.at("id")},
                                        {"optionId", "allow"}}),
              nullptr);
    auto allowed = events.next(role_is("assistant"));
    ASSERT_TRUE(allowed.is_object());
    EXPECT_EQ(allowed.at("entry").at("text"), "Permission: allow.");

    // Stop ends a turn; the detail shows the streaming message exactly once.
    ASSERT_TRUE(turn_ends(*app, id));
    ASSERT_EQ(agents(*app, json::object{{"operation", "send"}, {"id", id}, {"message", "hang for a while"}}), nullptr);
    // Waiting for a snapshot makes sure that the turn has begun to stream before the detail is
    // read and the turn is stopped. The events of earlier turns were read up to their final
    // records, so this one belongs to the new turn.
    ASSERT_TRUE(events.next([](const json::object& entry) { return entry.contains("streaming"); }).is_object());
    auto detail = agents(*app, json::object{{"operation", "detail"}, {"id", id}});
    // Counted, not just looked for, so that a message listed both as a stored record and as a live
    // snapshot would be noticed.
    std::size_t streaming = 0;
    for (const auto& message : detail.at("messages").as_array())
        streaming += message.as_object().contains("streaming") ? 1 : 0;
    EXPECT_EQ(streaming, 1u);
    EXPECT_EQ(detail.at("agent").at("status"), "working");
    EXPECT_EQ(agents(*app, json::object{{"operation", "stop"}, {"id", id}}), nullptr);
    // A stopped turn ends with a record of role "error", so waiting for an assistant record here
    // would not find it.
    auto stopped = events.next(role_is("error"));
    ASSERT_TRUE(stopped.is_object());
    EXPECT_EQ(stopped.at("entry").at("text"), "Stopped by you.");

    // A crash of the application leaves a runtime behind; the next start ends it.
    ASSERT_TRUE(turn_ends(*app, id));
    ASSERT_EQ(agents(*app, json::object{{"operation", "send"}, {"id", id}, {"message", "hang again"}}), nullptr);
    // Once a snapshot has come, the runtime of this turn is running and its pid can be looked up
    // in the log.
    ASSERT_TRUE(events.next([](const json::object& entry) { return entry.contains("streaming"); }).is_object());
    // The log gathers entries from all turns so far, so the loop runs to the end and keeps the
    // last pid, that of the latest runtime started.
    pid_t runtime = 0;
    for (const auto& entry : log_entries(acp_log))
        if (entry.as_object().contains("pid"))
            runtime = static_cast<pid_t>(entry.at("pid").to_number<int>());
    ASSERT_GT(runtime, 0);
    ::kill(app->pid(), SIGKILL);
    // The result is ignored because a killed process has no normal exit code; the call only makes
    // sure that the application has ended before the runtime is checked.
    app->wait_exit(30s);
    // Shows that the runtime is still alive between the two runs, so its later end can be put down
    // to the restart.
    EXPECT_EQ(::kill(runtime, 0), 0) << "the stubborn runtime outlives the crash";
    // The old object is destroyed before the new one is made, since assigning directly would start
    // the second application while the first object still existed.
    app.reset();
    app = std::make_unique<AppProcess>(data.path(), environment);
    ASSERT_TRUE(app->started());
    EXPECT_TRUE(process_gone_within(runtime, 30s));
    auto after = agents(*app, json::object{{"operation", "detail"}, {"id", id}});
    ASSERT_TRUE(after.is_object()) << after;
    // The turn cut off by the crash must not leave the agent marked as working.
    EXPECT_EQ(after.at("agent").at("status"), "idle");
    // Four messages were sent and three replies were recorded: the streamed answer, the permission
    // answer and the stop notice. That makes seven; the bound is a minimum because the interrupted
    // turn may add a record of its own.
    EXPECT_GE(after.at("messages").as_array().size(), 7u);
    EXPECT_EQ(agents(*app, json::object{{"operation", "list"}}).as_array().size(), 1u);
}

TEST(PersonalAgentsOverTheBridge, RefusalsAreBareSentences)
{
    FakeRuntimes machine;
    TempDir data;
    AppProcess app(data.path(), machine.environment());
    ASSERT_TRUE(app.started());
    // The name differs from the valid "list" only in its capital letter, so operation names are
    // case-sensitive.
    auto [status, value] = app.call("phase_agents_request", R"({"request":{"operation":"List"}})");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(value, "This agent operation is not supported.");
    // The operation is valid here and the padding of 64,000 characters alone makes the request too
    // large, so the refusal can only come from its size.
    auto [large_status,
          large] = app.call("phase_agents_request",
                            json::serialize(json::object{
                                {"request", json::object{{"operation", "list"}, {"pad", std::string(64'000, 'x')}}}}));
    EXPECT_EQ(large_status, 400);
    EXPECT_EQ(large, "The agent request is too large.");
}

// The runtime starts the agent tool server from its session's list and calls
// `remember` in one turn and `read_memory` in the next: the fact outlives the
// first turn's endpoint, runtime and tool server. A third turn uses its
// browser tools.
TEST(PersonalAgentsOverTheBridge, AnAgentRemembersInOneTurnAndRecallsInTheNext)
{
    FakeRuntimes machine;
    TempDir data;
    AppProcess app(data.path(), machine.environment());
    ASSERT_TRUE(app.started());
    AgentEvents events(app.port(), app.token());
    auto id = save_agent(app, "Ada", "goose");
    ASSERT_FALSE(id.empty());

    EXPECT_EQ(
        agents(app, json::object{{"operation", "send"}, {"id", id}, {"message", "remember: the user likes green tea"}}),
        nullptr);
    auto remembered = events.next(role_is("assistant"));
    ASSERT_TRUE(remembered.is_object());
    // The fake runtime answers with the tool's own result, so this text shows that the call
    // reached the tool server and succeeded.
    EXPECT_EQ(remembered.at("entry").at("text"), R"({"remembered":true})");
    // The next message has to wait for this, because the answer arrives before the turn has fully
    // ended.
    ASSERT_TRUE(turn_ends(app, id));

    EXPECT_EQ(agents(app, json::object{{"operation", "send"}, {"id", id}, {"message", "recall"}}), nullptr);
    auto recalled = events.next(role_is("assistant"));
    ASSERT_TRUE(recalled.is_object());
    std::string memory(recalled.at("entry").at("text").as_string());
    // The leading line break and dash require the fact to be stored as a list item on a line of
    // its own, after some other text.
    EXPECT_NE(memory.find("\n- the user likes green tea"), std::string::npos) << memory;
    ASSERT_TRUE(turn_ends(app, id));

    // The turn's browser session is registered with the broker, rooted at the
    // agent's files folder, so the browser tools reach it (an unregistered
    // session outside a managed worktree is refused). The browser views are
    // not built yet; closing the session needs none.
    EXPECT_EQ(agents(app, json::object{{"operation", "send"}, {"id", id}, {"message", "browser: browser_close"}}),
              nullptr);
    auto closed = events.next(role_is("assistant"));
    ASSERT_TRUE(closed.is_object());
    EXPECT_NE(std::string_view(closed.at("entry").at("text").as_string()).find("Browser session closed."),
              std::string_view::npos)
        << closed;
}

// The operations on files, groups, schedules, capabilities and deletion, over
// the bridge: each answers, and each refusal comes back as a bare sentence.
TEST(PersonalAgentsOverTheBridge, TheOperationsAnswerAndRefuse)
{
    FakeRuntimes machine;
    TempDir data;
    AppProcess app(data.path(), machine.environment());
    ASSERT_TRUE(app.started());
    // Takes the request as JSON text and, unlike `agents`, keeps the status, which the table below
    // checks for each case.
    auto call = [&](const std::string& request) {
        return app.call("phase_agents_request", R"({"request":)" + request + "}");
    };
    // The name is put into the JSON without escaping, so it must not contain quotes or
    // backslashes.
    auto save = [&](const std::string& name) {
        auto [status, saved] = call(R"({"operation":"save","draft":{"name":")" + name +
                                    R"(","runtime":"hermes","face":{"locked":false,"shape":"round","eyes":"dots"}}})");
        EXPECT_EQ(status, 200) << saved;
        return saved.is_object() ? std::string(saved.at("id").as_string()) : std::string();
    };
    auto ada = save("Ada");
    auto bo = save("Bo");
    ASSERT_FALSE(ada.empty());
    ASSERT_FALSE(bo.empty());
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before it is read. It creates no folders, so saving the agent must already have made this
    // one.
    std::ofstream(data / "agents" / ada / "files" / "notes.md") << "# Notes\n";
    // The name has spaces around it and ada is listed twice. The group must come back with the
    // name trimmed and the repeated member dropped, leaving two.
    auto [group_status, group] = call(R"({"operation":"save-group","name":" Pair ","memberIds":[")" + ada + R"(",")" +
                                      bo + R"(",")" + ada + R"("]})");
    ASSERT_EQ(group_status, 200) << group;
    EXPECT_EQ(group.at("name"), "Pair");
    EXPECT_EQ(group.at("memberIds").as_array().size(), 2u);
    std::string group_id(group.at("id").as_string());
    auto [schedule_status,
          schedule] = call(R"({"operation":"save-schedule","targetId":")" + ada +
                           R"(","targetKind":"agent","prompt":"Sum up the day",)"
                           R"("scheduleKind":"daily","scheduleValue":"18:00","timezone":"Europe/Berlin"})");
    ASSERT_EQ(schedule_status, 200) << schedule;
    std::string schedule_id(schedule.at("id").as_string());
    // Well formed but belonging to nothing, so it gets past the check of the identifier's form,
    // which "nope" fails, and reaches the lookup.
    const std::string unknown = "33333333-3333-4333-8333-333333333333";

    // One request with the status and reply it must get; the cases share one application and run
    // in the order listed.
    struct Case {
        std::string request;
        int status;
        // The whole reply, or for objects and arrays a check of its shape.
        std::function<bool(const json::value&)> reply;
        // A short label that names the case in failure messages.
        std::string shown;
    };
    // Builds a check for an exact reply. The expected value is copied into the returned function,
    // so it can be a temporary at the call.
    auto is = [](json::value expected) { return [expected](const json::value& value) { return value == expected; }; };
    // The order matters because later cases rely on earlier ones. "schedules" finds one entry
    // before the removal and none after it, and the agent is deleted near the end because the last
    // case then expects a single agent. A case that changes data must not be placed ahead of cases
    // that need it.
    const std::vector<Case> cases{
        {R"({"operation":"files","id":")" + ada + R"("})", 200, is(json::array{"MEMORY.md", "notes.md"}), "files"},
        {R"({"operation":"files","id":"nope"})", 400, is("The agent identifier is invalid."), "files, bad id"},
        {R"({"operation":"read","id":")" + ada + R"(","path":"notes.md"})", 200,
         [](const json::value& value) { return value.at("content") == "# Notes\n" && value.at("binary") == false; },
         "read"},
        {R"({"operation":"read","id":")" + ada + R"(","path":"../settings.json"})", 400,
         is("Choose a file inside this agent's files folder."), "read outside"},
        {R"({"operation":"read","id":")" + ada + R"(","path":"missing.md"})", 400, is("The file does not exist."),
         "read missing"},
        {R"({"operation":"capabilities"})", 200, [](const json::value& value) { return value.is_object(); },
         "capabilities"},
        {R"({"operation":"groups"})", 200, [](const json::value& value) { return value.as_array().size() == 1; },
         "groups"},
        {R"({"operation":"save-group","name":"Solo","memberIds":[")" + ada + R"("]})", 400,
         is("Choose between two and eight agents."), "save-group, one member"},
        {R"({"operation":"save-group","name":"Solo","memberIds":"x"})", 400, is("Choose group members."),
         "save-group, no list"},
        {R"({"operation":"save-group","name":"Ghosts","memberIds":[")" + ada + R"(",")" + unknown + R"("]})", 400,
         [](const json::value& value) { return value.is_string(); }, "save-group, unknown member"},
        {R"({"operation":"group-detail","id":")" + group_id + R"("})", 200,
         [](const json::value& value) {
             // Nothing has been sent to the group yet, so it must be idle and empty. The blank
             // message further down is refused and starts no turn.
             return value.at("working") == false && value.at("messages").as_array().empty();
         },
         "group-detail"},
        {R"({"operation":"group-detail","id":")" + unknown + R"("})", 400,
         [](const json::value& value) { return value.is_string(); }, "group-detail, unknown"},
        {R"({"operation":"send-group","id":")" + group_id + R"(","message":"   "})", 400,
         is("Enter a valid message (up to 32000 characters)."), "send-group, blank"},
        {R"({"operation":"stop-group","id":")" + group_id + R"("})", 200, is(nullptr), "stop-group, idle"},
        {R"({"operation":"schedules"})", 200, [](const json::value& value) { return value.as_array().size() == 1; },
         "schedules"},
        {R"({"operation":"save-schedule","targetId":")" + ada + R"(","targetKind":"team","prompt":"p"})", 400,
         is("Choose an agent or group."), "save-schedule, bad target kind"},
        {R"({"operation":"toggle-schedule","id":")" + schedule_id + R"(","enabled":false})", 200, is(nullptr),
         "toggle-schedule"},
        {R"({"operation":"toggle-schedule","id":")" + schedule_id + R"(","enabled":"no"})", 400,
         is("Choose whether the schedule is enabled."), "toggle-schedule, not a boolean"},
        {R"({"operation":"toggle-schedule","id":")" + unknown + R"(","enabled":true})", 400,
         is("This schedule no longer exists."), "toggle-schedule, unknown"},
        {R"({"operation":"run-schedule","id":")" + unknown + R"("})", 400, is("This routine no longer exists."),
         "run-schedule, unknown"},
        {R"({"operation":"remove-schedule","id":")" + unknown + R"("})", 200, is(nullptr), "remove-schedule, unknown"},
        {R"({"operation":"remove-schedule","id":")" + schedule_id + R"("})", 200, is(nullptr), "remove-schedule"},
        {R"({"operation":"schedules"})", 200, is(json::array{}), "schedules, after removal"},
        {R"({"operation":"delete","id":")" + unknown + R"("})", 400,
         [](const json::value& value) { return value.is_string(); }, "delete, unknown"},
        {R"({"operation":"delete","id":")" + bo + R"("})", 200, is(nullptr), "delete"},
        {R"({"operation":"list"})", 200, [](const json::value& value) { return value.as_array().size() == 1; },
         "list after delete"},
    };
    // Failures here are not fatal, so one wrong reply doesn't hide the others. A check that uses
    // `at` or `as_array` throws on a reply of the wrong kind, however, and that ends the test.
    for (const auto& test : cases) {
        auto [status, reply] = call(test.request);
        EXPECT_EQ(status, test.status) << test.shown << ": " << reply;
        EXPECT_TRUE(test.reply(reply)) << test.shown << ": " << reply;
    }
    // Deleting must remove the agent's folder from disk and not only its entry from the list.
    EXPECT_FALSE(std::filesystem::exists(data / "agents" / bo));
}

// What an agent's browser shows while its turn runs: null while idle, the
// page and a JPEG while the agent browses (a real WebKitGTK view on the
// application's private Xvfb), null again once the turn is stopped.
TEST(PersonalAgentsOverTheBridge, TheBrowserPreviewShowsTheAgentsPageWhileItsTurnRuns)
{
    // The shell's `command -v` exits with zero only if the program is found on PATH.
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0)
        QM_SKIP_FOR_MISSING_TOOL()
            << "Xvfb is not installed (scripts/setup.sh installs it); browser views need a display";
    // Declared before the application, so it is destroyed after it and the page stays available
    // for as long as the browser may load it.
    HttpTestServer site;
    site.set("GET", "/page",
             HttpReply{200, "<!doctype html><title>Agent page</title><h1>agent</h1>", {{"Content-Type", "text/html"}}});
    FakeRuntimes machine;
    TempDir data;
    AppProcess app(data.path(), machine.environment());
    ASSERT_TRUE(app.started());
    auto preview = [&](const std::string& id) {
        return app.call("phase_agents_browser_preview", json::serialize(json::object{{"id", id}}));
    };
    auto id = save_agent(app, "Ada", "hermes");
    ASSERT_FALSE(id.empty());

    // An idle agent is not an error: the reply is 200 with null, which is also how the end of the
    // turn is recognised at the bottom.
    EXPECT_EQ(preview(id), (std::pair<int, json::value>{200, nullptr}));
    EXPECT_EQ(preview("nope"), (std::pair<int, json::value>{400, "The agent identifier is invalid."}));
    EXPECT_EQ(app.call("phase_agents_browser_preview", "{}").first, 400);

    std::string page = site.base() + "/page";
    ASSERT_EQ(agents(app, json::object{{"operation", "send"}, {"id", id}, {"message", "browse: " + page}}), nullptr);
    // Lives outside the lambda so that the last preview is available to the failure message and to
    // the checks that follow.
    std::pair<int, json::value> shown;
    ASSERT_TRUE(wait_until(
        [&] {
            shown = preview(id);
            // Any status other than 200 ends the wait at once and is reported by the next
            // assertion, not after a full minute. Null or a different address means the page isn't
            // up yet, so polling goes on.
            return shown.first != 200 || (shown.second.is_object() && shown.second.at("url") == page.c_str());
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200)))
        << shown.second << "\n"
        << agents(app, json::object{{"operation", "detail"}, {"id", id}}).at("messages");
    // The view is made at "about:blank" and then opens the page.
    ASSERT_EQ(shown.first, 200) << shown.second;
    EXPECT_EQ(shown.second.at("url"), page.c_str());
    // Base64 of a JPEG starts with the encoding of FF D8 FF.
    EXPECT_EQ(std::string_view(shown.second.at("imageBase64").as_string()).substr(0, 4), "/9j/");

    EXPECT_EQ(agents(app, json::object{{"operation", "stop"}, {"id", id}}), nullptr);
    // Polled because the preview may outlast the reply to "stop" for a moment while the turn winds
    // down.
    EXPECT_TRUE(wait_until(
        [&] {
            return preview(id) == std::pair<int, json::value>{200, nullptr};
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace qm::testing
