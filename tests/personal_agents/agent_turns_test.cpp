// Turns against the SDK-built fake runtime: streaming, tool activity,
// permissions, stop, failures, the limits, the detail, the model lookup and
// the exit.

#include "agent_fixture.h"

#include "personal_agents/acp_session.h"
#include "personal_agents/agent_turns.h"
#include "personal_agents/chat_log.h"
#include "personal_agents/personal_agent_requests.h"

#include <signal.h>

#include <fstream>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Drives turns from start to finish against a fake runtime whose behaviour the tests pick through
// the message text and FAKE_ACP variables. Each turn is then checked from several sides: the
// outcome in its future, the chat log on disk, the announced events and states, and the log the
// fake runtime writes itself. The fixture ties these together: a test starts a turn, polls the
// service until the turn reaches the state it needs, acts on it through page requests, and
// collects the outcome. The stored chat is read after the outcome, since records are still being
// added while a turn runs.
struct TurnFixture : AgentFixture {
    ScopedVariable log_file{"FAKE_ACP_LOG", (data / "fake-acp.log").string()};

    // Takes the outcome out of the future, so a test calls it once per turn and keeps what it
    // returns.
    Result<std::string, std::string> finish(TurnResult& result)
    {
        EXPECT_EQ(result.wait_for(60s), std::future_status::ready);
        return result.get();
    }

    TurnResult send(const std::string& id, const std::string& message)
    {
        auto started = start_agent_turn(service, environment, id, message, std::nullopt, 0, std::nullopt);
        EXPECT_TRUE(started) << (started ? "" : started.error());
        return std::move(*started);
    }

    // For sends that should be refused. An accepted send yields the literal "started", which
    // matches none of the expected messages, so the comparison fails with a readable text.
    std::string send_error(const std::string& id, const std::string& message = "hello")
    {
        auto started = start_agent_turn(service, environment, id, message, std::nullopt, 0, std::nullopt);
        return started ? std::string("started") : started.error();
    }

    // Goes through the service's own reader, so the versions of one tool call count as one record
    // here, unlike the raw lines in the file.
    json::array chat(const std::string& id) { return *read_chat_log(data / "agents" / id / "chat.jsonl"); }

    // What the fake runtime received, in order.
    std::vector<json::object> received()
    {
        std::vector<json::object> entries;
        // The log is read from the start on each call, and a log that does not exist yet gives an
        // empty list. Entries differ in shape, so callers check for a key before they use it.
        std::ifstream in(data / "fake-acp.log");
        for (std::string line; std::getline(in, line);)
            entries.push_back(json::parse(line).as_object());
        return entries;
    }

    // Waits (30 s at most) until the agent's running turn satisfies `ready`.
    template <class Fn>
    bool wait_turn(const std::string& id, Fn ready)
    {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The block ends the lock before the sleep below. Holding it while sleeping would
                // keep the turn from updating its entry. `ready` runs under this lock and so must
                // not take it again.
                auto turns = service->turns.lock();
                // An absent id may mean a turn that has already ended, which cannot be told from
                // one not yet listed; both keep polling until the deadline.
                if (auto it = turns->find(id); it != turns->end() && ready(it->second))
                    return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    json::value request(json::object body)
    {
        // A refusal becomes a JSON string holding its message, so tests compare a reply, a null
        // success and an error text with the same EXPECT_EQ.
        auto reply = handle_personal_agent_request(service, environment, body);
        return reply ? *reply : json::value(reply.error());
    }
};

TEST(AgentTurns, StreamAReplyAndLogTheTurn)
{
    TurnFixture fixture;
    ScopedVariable reply("FAKE_ACP_REPLY", "Hello|, I am|streaming|.");
    auto draft = AgentFixture::draft("Ada");
    // Choosing a model in the draft is what leads to the session/set_model request expected
    // further down.
    draft["model"] = "fake-large";
    auto saved = save_agent(*fixture.service, fixture.environment, json::object{{"draft", draft}});
    ASSERT_TRUE(saved);
    auto id = std::string(saved->at("id").as_string());
    auto result = fixture.send(id, "please stream");
    auto outcome = fixture.finish(result);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "Hello, I amstreaming.");

    auto chat = fixture.chat(id);
    ASSERT_EQ(chat.size(), 2u);
    EXPECT_EQ(chat[0].at("role"), "user");
    EXPECT_EQ(chat[0].at("text"), "please stream");
    EXPECT_EQ(chat[1].at("role"), "assistant");
    EXPECT_EQ(chat[1].at("authorName"), "Ada");
    const auto turn_id = chat[1].at("id");

    // Partial replies carry the final record's id, grow, and are not stored.
    auto events = fixture.announced.snapshot();
    std::size_t streamed = 0;
    std::size_t last_length = 0;
    for (const auto& event : events) {
        const auto& entry = event.at("entry").as_object();
        // Entries without this key are the stored records, which are announced through the same
        // channel.
        if (!entry.contains("streaming"))
            continue;
        ++streamed;
        EXPECT_EQ(entry.at("id"), turn_id);
        // Each partial holds the whole text so far, not just the new chunk, so its length must
        // strictly grow.
        EXPECT_GT(entry.at("text").as_string().size(), last_length);
        last_length = entry.at("text").as_string().size();
    }
    // Only a lower bound, because several chunks may be covered by one partial.
    EXPECT_GE(streamed, 1u);
    EXPECT_EQ(events.back().at("entry"), chat[1]);
    EXPECT_EQ(fixture.service->running_turn_count(), 0u);
    // The turn's start, its one step of writing (not one per chunk) and its end.
    EXPECT_EQ(fixture.announced.states(),
              (std::vector<std::string>{id + "/-:working", id + "/-:working", id + "/-:idle"}));

    // What the runtime was told: its folder, the three kinds of servers, the model switch and the prompt.
    auto received = fixture.received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0].at("cwd"), (fixture.data / "agents" / id / "files").string().c_str());
    EXPECT_EQ(received[0].at("hermesHome"), (fixture.data / "agents" / id / "runtime" / "hermes").string().c_str());
    std::vector<std::string> methods;
    for (const auto& entry : received)
        if (entry.contains("method"))
            methods.emplace_back(entry.at("method").as_string());
    EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "session/new", "session/set_model", "session/prompt"}));
    // Entry 0 describes the runtime's start and has no method, so the requests begin at 1:
    // initialize, then session/new at 2, session/set_model at 3 and session/prompt at 4.
    const auto& servers = received[2].at("params").at("mcpServers").as_array();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].at("name"), "quillmarrow_browser");
    EXPECT_EQ(servers[0].at("args"), json::array{"--quillmarrow-browser-mcp"});
    EXPECT_EQ(servers[1].at("name"), "quillmarrow_agents");
    EXPECT_EQ(servers[1].at("env").at(0).at("name"), "QUILLMARROW_AGENT_TOOL_PORT");
    EXPECT_EQ(received[3].at("params").at("modelId"), "fake-large");
    std::string prompt(received[4].at("params").at("prompt").at(0).at("text").as_string());
    EXPECT_NE(prompt.find("You are Ada, a persistent personal agent in Quillmarrow."), std::string::npos);
    EXPECT_NE(prompt.find("<memory>\n# Memory\n"), std::string::npos);
    // The message appears twice, once as the newest line of the conversation and once as the
    // request itself. The match stops before the time, whose value changes from run to run.
    EXPECT_NE(prompt.find("<context>\nuser: please stream\n\n</context>\nCurrent user request:\nplease stream\n"
                          "Current time in UTC: "),
              std::string::npos);
}

TEST(AgentTurns, ToolCallsBecomeOneActivityRecordOfTheTurn)
{
    TurnFixture fixture;
    auto id = fixture.create("Ada");
    auto result = fixture.send(id, "use a tool");
    ASSERT_TRUE(fixture.finish(result));
    // Counts raw lines beside the folded records. The file has four lines, the user's message, two
    // versions of the tool call and the reply, and the reader turns them into three records.
    auto lines = 0;
    std::ifstream in(fixture.data / "agents" / id / "chat.jsonl");
    for (std::string line; std::getline(in, line);)
        ++lines;
    EXPECT_EQ(lines, 4);
    auto chat = fixture.chat(id);
    ASSERT_EQ(chat.size(), 3u);
    EXPECT_EQ(chat[1].at("role"), "activity");
    EXPECT_EQ(chat[1].at("text"), "Read file");
    EXPECT_EQ(chat[1].at("tool").at("status"), "completed");
    EXPECT_EQ(chat[1].at("tool").at("output"), "file body");
    // The activity points to its turn by the id of the assistant record that closes it.
    EXPECT_EQ(chat[1].at("tool").at("turnId"), chat[2].at("id"));
}

TEST(AgentTurns, APermissionWaitsForApprove)
{
    TurnFixture fixture;
    auto id = fixture.create("Ada");
    auto result = fixture.send(id, "ask permission");
    // The turn must be holding a question before the detail is read; otherwise there might be no
    // approval to show or answer.
    ASSERT_TRUE(fixture.wait_turn(id, [](const RunningAgentTurn& turn) { return turn.pending_approval.has_value(); }));
    auto detail = fixture.request(json::object{{"operation", "detail"}, {"id", id}});
    EXPECT_EQ(detail.at("agent").at("status"), "waiting");
    const auto& approval = detail.at("approval");
    EXPECT_EQ(approval.at("title"), "Write notes.md");
    std::string request_id(approval.at("id").as_string());
    // A turn that waits for an answer still occupies its agent, so a second message is refused.
    EXPECT_EQ(fixture.send_error(id), "Ada is already working. Wait or stop its current turn.");
    // A wrong request id is refused while the real question stays open, which the valid answer
    // below then proves.
    EXPECT_EQ(fixture.request(
                  json::object{{"operation", "approve"}, {"id", id}, {"requestId", "99"}, {"optionId", "allow"}}),
              "This approval is no longer available.");
    EXPECT_EQ(fixture.request(
                  json::object{{"operation", "approve"}, {"id", id}, {"requestId", request_id}, {"optionId", "allow"}}),
              nullptr);
    auto outcome = fixture.finish(result);
    ASSERT_TRUE(outcome) << outcome.error();
    // The fake runtime puts the chosen option into its reply, which shows that the answer
    // travelled all the way to it.
    EXPECT_EQ(*outcome, "Permission: allow.");
    // Asked and answered, each announced, and the end last.
    auto states = fixture.announced.states();
    auto waiting = std::find(states.begin(), states.end(), id + "/-:waiting");
    // Must be an ASSERT: the next lines step past this iterator, which is not allowed at the end
    // of the vector.
    ASSERT_NE(waiting, states.end());
    EXPECT_EQ(states.front(), id + "/-:working");
    ASSERT_NE(waiting + 1, states.end());
    EXPECT_EQ(*(waiting + 1), id + "/-:working");
    EXPECT_EQ(states.back(), id + "/-:idle");
    // The same answer after the turn has ended gets a different message from the wrong id above,
    // as no turn is left to ask about.
    EXPECT_EQ(fixture.request(
                  json::object{{"operation", "approve"}, {"id", id}, {"requestId", request_id}, {"optionId", "allow"}}),
              "This approval has expired.");
}

TEST(AgentTurns, StopKeepsThePartialReplyAndCancelsTheSession)
{
    TurnFixture fixture;
    auto id = fixture.create("Ada");
    auto result = fixture.send(id, "hang around");
    // Stopping before any text has arrived would leave no partial reply to keep.
    ASSERT_TRUE(fixture.wait_turn(id, [](const RunningAgentTurn& turn) { return !turn.streaming_text.empty(); }));
    auto detail = fixture.request(json::object{{"operation", "detail"}, {"id", id}});
    // A reference into `detail`, still used after the stop, so `detail` has to stay alive and
    // unchanged until then.
    const auto& messages = detail.at("messages").as_array();
    // The stored user message plus the reply still in progress, which the detail takes from the
    // running turn.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].at("streaming"), true);
    EXPECT_EQ(messages[1].at("text"), "Working on it");
    // Null only says that the stop was accepted; the turn's end is seen through its future.
    EXPECT_EQ(fixture.request(json::object{{"operation", "stop"}, {"id", id}}), nullptr);
    auto outcome = fixture.finish(result);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Stopped by you.");
    auto chat = fixture.chat(id);
    ASSERT_EQ(chat.size(), 3u);
    EXPECT_EQ(chat[1].at("role"), "assistant");
    // The partial reply is stored under the id it had while streaming, so both are recognisably
    // the same message.
    EXPECT_EQ(chat[1].at("id"), messages[1].at("id"));
    EXPECT_EQ(chat[2].at("role"), "error");
    EXPECT_EQ(chat[2].at("text"), "Stopped by you.");
    // The detail now shows the stored reply once, without `streaming`.
    auto after = fixture.request(json::object{{"operation", "detail"}, {"id", id}});
    EXPECT_EQ(after.at("messages").as_array().size(), 3u);
    EXPECT_FALSE(after.at("messages").at(1).as_object().contains("streaming"));
    bool cancelled = false;
    for (const auto& entry : fixture.received())
        cancelled = cancelled || (entry.contains("method") && entry.at("method") == "session/cancel");
    EXPECT_TRUE(cancelled);
}

TEST(AgentTurns, FailuresBecomeErrorRecords)
{
    TurnFixture fixture;
    auto id = fixture.create("Ada");
    auto failed = fixture.send(id, "fail now");
    // The runtime's own error text is passed on with the runtime's display name in front.
    EXPECT_EQ(fixture.finish(failed).error(), "Hermes Agent: the model provider refused the request");
    {
        // The variable holds for this block only, so the turn is also finished inside it, before
        // the earlier value returns.
        ScopedVariable mode("FAKE_ACP_MODE", "exit");
        auto exited = fixture.send(id, "hello");
        // The runtime may be gone before or after the first request reaches it.
        auto error = fixture.finish(exited).error();
        EXPECT_TRUE(error ==
                        "The runtime exited before replying. Open its setup guide and check that it is signed in." ||
                    error == "The runtime connection closed.")
            << error;
    }
    auto chat = fixture.chat(id);
    // Two failed turns leave two records each, the user's message and then its error, so the
    // errors sit at 1 and 3.
    ASSERT_EQ(chat.size(), 4u);
    EXPECT_EQ(chat[1].at("role"), "error");
    EXPECT_EQ(chat[3].at("role"), "error");
    // One character over the limit. The whitespace-only message below gets the same refusal, so it
    // counts as empty.
    EXPECT_EQ(fixture.send_error(id, std::string(32'001, 'x')), "Enter a message of up to 32,000 characters.");
    EXPECT_EQ(fixture.send_error(id, " \n "), "Enter a message of up to 32,000 characters.");
}

TEST(AgentTurns, EightAtOnceAndOnePerAgentUnderParallelSends)
{
    TurnFixture fixture;
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i)
        ids.push_back(fixture.create("Agent " + std::to_string(i)));
    std::mutex mutex;
    std::vector<TurnResult> started;
    std::vector<std::string> refused;
    std::vector<std::thread> senders;
    // Twenty sends for ten agents: agent 3, for example, is addressed by i = 3 and i = 13. The
    // index is captured by value because the loop changes it while the threads run.
    for (int i = 0; i < 20; ++i)
        senders.emplace_back([&, i] {
            auto result = start_agent_turn(fixture.service, fixture.environment, ids[static_cast<std::size_t>(i % 10)],
                                           "hang please", std::nullopt, 0, std::nullopt);
            // Taken only after the start call, so the calls themselves compete and the lock guards
            // just the two vectors.
            std::lock_guard lock(mutex);
            if (result)
                started.push_back(std::move(*result));
            else
                refused.push_back(result.error());
        });
    for (auto& sender : senders)
        sender.join();
    // Exact despite the race: these turns hang until stopped, so no place is freed between sends.
    // Eight start and the other twelve are refused.
    ASSERT_EQ(started.size(), 8u);
    EXPECT_EQ(fixture.service->running_turn_count(), 8u);
    // Which refusal a send gets depends on the order of the threads, so either is accepted.
    for (const auto& text : refused)
        EXPECT_TRUE(text == "Eight agents are already working. Wait for one to finish." ||
                    text.ends_with(" is already working. Wait or stop its current turn."))
            << text;
    // Every agent is stopped, including the two that never got a turn, for which a stop is no
    // error.
    for (const auto& id : ids)
        fixture.request(json::object{{"operation", "stop"}, {"id", id}});
    for (auto& result : started)
        EXPECT_EQ(fixture.finish(result).error(), "Stopped by you.");
    EXPECT_EQ(fixture.service->running_turn_count(), 0u);
}

TEST(AgentTurns, ExitEndsEveryRuntimeAndJoinsTheTurns)
{
    TurnFixture fixture;
    auto id = fixture.create("Ada");
    auto result = fixture.send(id, "hang on");
    // Text from the runtime proves that its process is up and has written its pid to the log.
    ASSERT_TRUE(fixture.wait_turn(id, [](const RunningAgentTurn& turn) { return !turn.streaming_text.empty(); }));
    pid_t runtime = 0;
    for (const auto& entry : fixture.received())
        if (entry.contains("pid"))
            runtime = static_cast<pid_t>(entry.at("pid").to_number<int>());
    // Zero would make the kill below address the test's own process group, which exists, instead
    // of the runtime.
    ASSERT_GT(runtime, 0);
    fixture.service->shut_down(10s);
    // No waiting allowed: shut_down has to return with the turn already ended.
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(result.get().error(), "Stopped by you.");
    // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
    // nobody has waited for still exists, so the runtime must have been reaped as well.
    EXPECT_NE(::kill(runtime, 0), 0);
    EXPECT_EQ(fixture.send_error(id), "The agent service is shutting down.");
}

TEST(ModelLookup, AsksTheRuntimeInAFolderOfItsOwn)
{
    TurnFixture fixture;
    auto models = fixture.request(json::object{{"operation", "models"}, {"runtime", "goose"}});
    EXPECT_EQ(models, json::parse(R"({"currentModelId":"fake-small","models":[
        {"description":"The quick one","id":"fake-small","name":"Fake Small"},
        {"description":"","id":"fake-large","name":"Fake Large"}]})"));
    // The runtime key is case-sensitive: "goose" works and "Goose" does not.
    EXPECT_EQ(fixture.request(json::object{{"operation", "models"}, {"runtime", "Goose"}}),
              "Choose Hermes Agent or Goose.");
    {
        ScopedVariable mode("FAKE_ACP_MODE", "exit");
        auto closed = fixture.request(json::object{{"operation", "models"}, {"runtime", "hermes"}});
        // The text depends on whether the process is gone before or after the request is written.
        EXPECT_TRUE(closed == "The runtime closed during model discovery. Check its provider setup." ||
                    closed == "The runtime connection closed.")
            << closed;
    }
    // is_empty throws for a missing path, so the parent folder must remain while the probes' own
    // folders are gone, after the failed lookup too.
    EXPECT_TRUE(fs::is_empty(fixture.data / "agent-model-probes"));
}

TEST(ModelList, KeepsValidDistinctModels)
{
    json::array available;
    // Trimming turns this id into "a", so the next entry is a duplicate and is dropped. The
    // overlong id, the one with a tab and the number are dropped too, which leaves "a" and "b".
    available.push_back(json::object{{"modelId", " a "}, {"name", std::string(400, 'n')}});
    available.push_back(json::object{{"modelId", "a"}, {"name", "second"}});
    available.push_back(json::object{{"modelId", std::string(201, 'x')}});
    available.push_back(json::object{{"modelId", "tab\there"}});
    available.push_back(json::object{{"modelId", 7}});
    available.push_back(json::object{{"modelId", "b"}});
    auto list = runtime_model_list(json::object{
        {"models", json::object{{"availableModels", available}, {"currentModelId", std::string(201, 'c')}}}});
    ASSERT_EQ(list.at("models").as_array().size(), 2u);
    // A long name is cut from 400 to 300 characters, whereas an overlong id is discarded, as the
    // empty currentModelId shows.
    EXPECT_EQ(list.at("models").at(0).at("name").as_string().size(), 300u);
    // Without a name, the id serves as one.
    EXPECT_EQ(list.at("models").at(1).at("name"), "b");
    EXPECT_EQ(list.at("currentModelId"), "");
    EXPECT_EQ(runtime_model_list(json::object{}), json::parse(R"({"currentModelId":"","models":[]})"));
}

TEST(PersonalAgentRequests, RefuseWhatIsNotAnOperation)
{
    TurnFixture fixture;
    // Operation names are case-sensitive, and a body that is no object gets the same refusal as
    // one without an operation.
    for (auto request :
         {json::value(json::object{{"operation", "List"}}), json::value(json::array{}), json::value(json::object{})})
        EXPECT_EQ(handle_personal_agent_request(fixture.service, fixture.environment, request).error(),
                  "This agent operation is not supported.");
    // Stopping an unknown agent succeeds, so a late or repeated stop does no harm; approving for
    // one is an error.
    EXPECT_EQ(fixture.request(json::object{{"operation", "stop"}, {"id", "nobody"}}), nullptr);
    EXPECT_EQ(fixture.request(json::object{{"operation", "approve"}, {"id", "nobody"}}), "This approval has expired.");
}

}  // namespace
}  // namespace qm::testing
