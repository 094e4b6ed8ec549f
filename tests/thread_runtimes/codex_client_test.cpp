/*
 * Checks the Codex client at two levels. The message builders and the reader of thread ids are
 * called directly and compared with expected values, while the app server tests cover starting a
 * program, writing requests to its input and waiting for the answer with a given id. The fake
 * program logs what it receives, one JSON message per line, and that log is read after the server
 * has stopped.
 */
#include "thread_runtimes/codex_client.h"

#include "common/pipe_write.h"
#include "support/temp_dir.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace qm {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const fs::path FAKE_CODEX = fs::path(QM_TEST_FIXTURES_DIR) / "thread_runtimes" / "fake-codex";

// A line that is not a JSON object makes the parse throw, which fails the test instead of skipping
// the message.
std::vector<json::object> logged_messages(const fs::path& log)
{
    std::vector<json::object> messages;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        messages.push_back(json::parse(line).as_object());
    return messages;
}

TEST(CodexMessages, DecisionWordsAndSandboxPolicy)
{
    struct Case {
        const char* given;
        const char* sent;
    };
    // Three refusal words map to the single word decline, and a word without a mapping passes
    // through unchanged.
    for (const auto& c :
         {Case{"accept", "accept"}, Case{"accept-for-session", "acceptForSession"}, Case{"cancel", "decline"},
          Case{"reject", "decline"}, Case{"cancelled", "decline"}, Case{"other", "other"}})
        EXPECT_EQ(codex_decision_word(c.given), c.sent);

    CodexSessionConfig session;
    session.cwd = "/w/tree";
    session.runtime.runtime_directory = "/w/runtime";
    // The last root repeats the working directory. The expected JSON lists /w/tree once, in first
    // place, followed by the runtime directory and the two remaining roots.
    session.git_write_roots = {"/r/.git/worktrees/t", "/r/.git/objects", "/w/tree"};
    session.model = "gpt";
    session.config = json::object{{"mcp_servers", json::object{}}};
    apply_codex_permission_mode(session, true);
    auto request = codex_turn_start_request(5, "th", "--help me", codex_turn_settings(session, false));
    EXPECT_EQ(
        json::serialize(request),
        R"({"jsonrpc":"2.0","id":5,"method":"turn/start","params":{"threadId":"th","input":[{"type":"text","text":"--help me"}],)"
        R"("cwd":"/w/tree","approvalPolicy":"never","sandboxPolicy":{"type":"workspaceWrite","writableRoots":)"
        R"(["/w/tree","/w/runtime","/r/.git/worktrees/t","/r/.git/objects"],"networkAccess":true},"model":"gpt"}})");
    // The read-only flag replaces the workspace sandbox seen above and drops the session's config
    // from the thread parameters; the approval policy stays.
    auto read_only = codex_turn_start_request(6, "th", "p", codex_turn_settings(session, true));
    EXPECT_EQ(json::serialize(read_only.at("params").at("sandboxPolicy")), R"({"type":"readOnly"})");
    EXPECT_EQ(read_only.at("params").at("approvalPolicy"), "never");
    EXPECT_FALSE(codex_thread_params(codex_turn_settings(session, true)).contains("config"));
    EXPECT_TRUE(codex_thread_params(session).contains("config"));
}

TEST(CodexStartedThreadId, AcceptsOneTo512Bytes)
{
    auto result = [](std::size_t n) { return json::value{{"thread", {{"id", std::string(n, 't')}}}}; };
    EXPECT_EQ(codex_started_thread_id(result(512)), std::string(512, 't'));
    EXPECT_FALSE(codex_started_thread_id(result(513)));
    EXPECT_FALSE(codex_started_thread_id(result(0)));
    // A thread member that is not an object gives no id instead of an exception.
    EXPECT_FALSE(codex_started_thread_id(json::value{{"thread", "x"}}));
}

TEST(CodexAppServer, AnswersTheHandshakeAndAThreadStartThenStopsWithItsGroup)
{
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default would end the test
    // process; when blocked, it shows up as a write error.
    block_sigpipe_on_this_thread();
    testing::TempDir temp;
    fs::path log = temp / "codex.log";
    auto server = spawn_codex_app_server(FAKE_CODEX, temp.path(), {{"FAKE_CODEX_LOG", log.string()}});
    ASSERT_TRUE(server) << server.error();
    CodexRequestIds ids;
    auto init_id = ids.next();
    ASSERT_TRUE(
        write_codex_message((*server)->input.get(), codex_request(init_id, "initialize", codex_initialize_params())));
    // A notification comes before the answer and is passed over.
    auto init = await_codex_response((*server)->messages, init_id);
    ASSERT_TRUE(init) << init.error();
    ASSERT_TRUE(write_codex_message((*server)->input.get(), codex_initialized_notification()));
    CodexSessionConfig session;
    session.cwd = temp.path();
    auto start_id = ids.next();
    ASSERT_TRUE(write_codex_message((*server)->input.get(),
                                    codex_request(start_id, "thread/start", codex_thread_params(session))));
    auto started = await_codex_response((*server)->messages, start_id);
    ASSERT_TRUE(started);
    EXPECT_EQ(codex_started_thread_id(*started), "codex-thread-1");

    // A resume of an unknown thread is answered with an error member.
    auto resume_id = ids.next();
    auto params = codex_thread_params(session);
    params["threadId"] = "unknown";
    ASSERT_TRUE(write_codex_message((*server)->input.get(), codex_request(resume_id, "thread/resume", params)));
    EXPECT_FALSE(await_codex_response((*server)->messages, resume_id));

    // The pid is read before the stop. Signal 0 merely asks whether the process exists, and a
    // zombie would still answer, so the failing kill shows that the child was also reaped.
    auto pid = (*server)->child->pid();
    stop_codex_app_server(**server);
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
    EXPECT_EQ(write_codex_message((*server)->input.get(), codex_initialized_notification()).error(),
              CodexWriteError::no_input);

    auto sent = logged_messages(log);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].at("method"), "initialize");
    // Ids count from 1 and a notification uses none, so thread/start gets 2 although it is the
    // third message.
    EXPECT_EQ(sent[0].at("id"), 1);
    EXPECT_EQ(sent[0].at("params").at("clientInfo").at("name"), "quillmarrow");
    EXPECT_EQ(sent[1].at("method"), "initialized");
    EXPECT_EQ(sent[2].at("method"), "thread/start");
    EXPECT_EQ(sent[2].at("id"), 2);
}

TEST(CodexAppServer, AnAnswerThatNeverComesFailsTheWaitAtItsLimit)
{
    auto [sender, receiver] = CodexChannel::open_unbounded();
    // The answer with id 7 is not the awaited one, so it is passed over and the wait runs to its
    // 50 ms limit. Closing the sender then ends the second wait with an error of its own.
    sender.send(provider_events::Response{json::value(7), json::value(json::object{}), std::nullopt});
    EXPECT_FALSE(await_codex_response(receiver, 1, std::chrono::milliseconds(50)));
    sender.reset();
    EXPECT_EQ(await_codex_response(receiver, 1).error(), "app server output closed");
}

TEST(CodexAppServer, RefusesAScriptProgram)
{
    testing::TempDir temp;
    testing::write_file(temp / "codex.sh", "#!/bin/sh\n");
    // The file is made executable, so a missing execute bit cannot be the reason for the refusal.
    fs::permissions(temp / "codex.sh", fs::perms::owner_all);
    EXPECT_FALSE(spawn_codex_app_server(temp / "codex.sh", temp.path(), {}));
}

}  // namespace
}  // namespace qm
