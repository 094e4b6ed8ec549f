/*
 * Runs whole agent turns through the thread runtime, with one fake program standing behind the
 * agent names, and checks the events and the thread state that get stored. A test makes a thread,
 * dispatches a prompt, polls until the turn has settled and then compares the results, because the
 * turn runs in another process while the test goes on. The fake program logs its launches as JSON
 * lines, from which the tests read arguments, working directory and environment. The fixture has
 * to name that log before the first dispatch.
 */
#include "runtime_fixture.h"

#include <algorithm>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

class GenericRunnerTest : public ThreadRuntimeTest {
protected:
    void SetUp() override
    {
        ThreadRuntimeTest::SetUp();
        log_ = data_ / "agents.log";
        // A child process gets its environment when it starts, so the log path must be set before
        // any agent is launched.
        log_variable_ = std::make_unique<ScopedVariable>("FAKE_AGENT_LOG", log_.string());
        fs::create_directories(data_ / "bin");
    }

    // The fake agent installed under the program's name.
    std::string program(const std::string& name)
    {
        // The links share one target and differ in name alone.
        fs::path path = data_ / "bin" / name;
        // symlink_status looks at the link itself, not at its target. A test that runs two turns
        // asks for the same name twice, and create_symlink would throw on the second call.
        if (!fs::exists(fs::symlink_status(path)))
            fs::create_symlink(RUNTIME_FIXTURES / "fake-stream-agent", path);
        return path.string();
    }

    // Gives one argument list for each log line, in the order of the log, so index 0 is the first
    // launch. A line without an args array makes the JSON access throw and fails the test.
    std::vector<std::vector<std::string>> launched_arguments()
    {
        std::vector<std::vector<std::string>> all;
        for (const auto& line : logged_lines(log_)) {
            std::vector<std::string> args;
            for (const auto& arg : line.at("args").as_array())
                args.emplace_back(arg.as_string());
            all.push_back(std::move(args));
        }
        return all;
    }

    // Counts ended turns since the thread began, completed and failed alike, so a test waits for 1
    // after its first prompt and for 2 after its second. The status must also have left the active
    // state; otherwise a caller could see the last event and still read a running status.
    bool wait_for_turns(std::size_t ended)
    {
        return wait_until([&] {
            std::size_t count = 0;
            for (const auto& event : events())
                if (event.kind == CanonicalEventKind::turn_completed || event.kind == CanonicalEventKind::turn_failed)
                    ++count;
            return count >= ended && !is_thread_turn_active(stored().status);
        });
    }

    fs::path log_;
    // Held by pointer because its value, the log path, is first known in SetUp. It lives as long
    // as the fixture, so later turns of a test still find the log.
    std::unique_ptr<ScopedVariable> log_variable_;
};

TEST_F(GenericRunnerTest, AClaudeTurnIsRecordedAndItsSessionCarriesToTheNextTurn)
{
    // Set in the test's own process, so its absence from the agent's environment further down
    // means it was held back, not that it never existed.
    ScopedVariable internal("QUILLMARROW_INTERNAL_TOKEN", "do-not-pass");
    auto thread = make_thread(AgentKind::claude);
    dispatch(thread, program("claude"), "first");
    ASSERT_TRUE(wait_for_turns(1));
    EXPECT_EQ(stored().status, WorkspaceThreadStatus::idle);
    expect_no_idle_before_the_turn_ran();
    auto all = events();
    // The checks below need a start, an end and something between them; front and back must not be
    // the same event.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front().title, "Turn started");
    // The streamed text is built only when the comparison fails, so the lambda costs nothing on a
    // passing run. It lists kind and title of the events to show where the turn stopped.
    EXPECT_EQ(all.back().title, "Turn completed") << [&] {
        std::string titles;
        for (const auto& e : all)
            titles += std::to_string(static_cast<int>(e.kind)) + ":" + e.title.value_or("-") + " ";
        return titles;
    }();
    EXPECT_EQ(all.front().turn_id, all.back().turn_id);
    auto text = std::find_if(all.begin(), all.end(),
                             [](const auto& e) { return e.kind == CanonicalEventKind::assistant_delta; });
    ASSERT_NE(text, all.end());
    EXPECT_EQ(text->text, "Hello");
    EXPECT_TRUE(
        std::any_of(all.begin(), all.end(), [](const auto& e) { return e.kind == CanonicalEventKind::tool_result; }));
    // The first launch names the session with --session-id, and the id kept for the thread is the
    // thread's own. The second turn depends on this stored value to resume.
    EXPECT_EQ(stored().provider_session_id, THREAD_ID);

    dispatch(thread, program("claude"), "second");
    ASSERT_TRUE(wait_for_turns(2)) << [&] {
        std::string all_text = std::string(thread_status_name(stored().status)) + " " +
                               stored().last_error.value_or("");
        for (const auto& e : events())
            all_text += "\n" + e.title.value_or("") + " | " + e.text.value_or("") + " | " + e.status.value_or("");
        return all_text;
    }();
    auto launches = launched_arguments();
    ASSERT_EQ(launches.size(), 2u);
    auto has = [](const std::vector<std::string>& a, const char* v) {
        return std::find(a.begin(), a.end(), v) != a.end();
    };
    // The two options exclude each other here: the first launch opens the session and the second
    // one resumes it.
    EXPECT_TRUE(has(launches[0], "--session-id"));
    EXPECT_FALSE(has(launches[1], "--session-id"));
    EXPECT_TRUE(has(launches[1], "--resume"));

    // The agent runs in the worktree with the runtime's private folders and
    // without the application's own variables.
    auto line = logged_lines(log_)[0];
    // Both sides are compared as resolved paths, since the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(fs::path(std::string(line.at("cwd").as_string())), fs::canonical(thread.worktree_path));
    const auto& env = line.at("env").as_object();
    EXPECT_FALSE(env.contains("QUILLMARROW_INTERNAL_TOKEN"));
    EXPECT_EQ(env.at("TERM_PROGRAM"), "quillmarrow");
    // The runtime folder lies beside the worktree, not in it: for a worktree at x/agent, TMPDIR is
    // x/runtime/tmp.
    EXPECT_EQ(fs::path(std::string(env.at("TMPDIR").as_string())),
              fs::canonical(fs::path(thread.worktree_path).parent_path()) / "runtime" / "tmp");
}

TEST_F(GenericRunnerTest, AnInterruptStopsTheProcessAndTheRunnerStaysReady)
{
    auto thread = make_thread(AgentKind::cursor);
    dispatch(thread, program("cursor-agent"), "wait a while");
    // The interrupt is sent once the launch is in the log, so it meets a running process and not a
    // turn that is still being prepared.
    ASSERT_TRUE(wait_until([&] { return launched_arguments().size() == 1; }));
    ASSERT_TRUE(manager().send_thread_control(thread.id, ThreadInterrupt{}));
    ASSERT_TRUE(wait_for_status(WorkspaceThreadStatus::stopped));
    auto stopped = events_titled("Turn stopped");
    ASSERT_EQ(stopped.size(), 1u);
    // The stop must close the turn that was started, so both events carry the same turn id.
    EXPECT_EQ(stopped[0].turn_id, events_titled("Turn started")[0].turn_id);

    // A second prompt on the same thread shows that the interrupt ended the process but not the
    // thread's ability to take turns.
    dispatch(thread, program("cursor-agent"), "--resume-like message");
    // The stopped turn counts as the first of the two, so its event is of a completed or failed
    // kind as well.
    ASSERT_TRUE(wait_for_turns(2));
    EXPECT_EQ(stored().status, WorkspaceThreadStatus::idle);
    auto launches = launched_arguments();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].back(), "--resume-like message");
    // The prompt begins with dashes, so it must follow the end-of-options marker: the last two
    // arguments are the marker and the prompt.
    EXPECT_EQ(launches[1][launches[1].size() - 2], "--");
    EXPECT_EQ(stored().provider_session_id, "generic-sess-1");
}

TEST_F(GenericRunnerTest, ExitsWithoutATurnEndAreClosedByTheRunner)
{
    // One agent run and the end expected of it. A null text stands for a turn that completes and
    // leaves no error; any other text must appear both in the last event and in the thread's
    // last_error.
    struct Case {
        AgentKind agent;
        const char* program;
        const char* prompt;
        WorkspaceThreadStatus status;
        const char* text;
    };
    const Case cases[] = {
        {AgentKind::claude, "claude", "fail please", WorkspaceThreadStatus::failed, "Claude Code: error: bad key"},
        {AgentKind::droid, "droid", "fail please", WorkspaceThreadStatus::failed,
         "The agent turn exited before completing."},
        {AgentKind::pi, "pi", "quiet please", WorkspaceThreadStatus::idle, nullptr},
        {AgentKind::opencode, "opencode", "quiet and chatty", WorkspaceThreadStatus::idle, nullptr},
        // The agent's own error ends the turn with its words, not the exit's.
        {AgentKind::opencode, "opencode", "broken please", WorkspaceThreadStatus::failed,
         "Invalid API key for provider anthropic"},
    };
    // Each case has a thread of its own, so its events are not mixed with those of the others,
    // even where two cases use the same agent. The ids are matched to the cases by index: a new
    // case needs a new id.
    const char* ids[] = {"7c3e4f50-6172-4c8d-9eaf-102132435465", "8d4f5061-7283-4d9e-8fb0-213243546576",
                         "9e506172-8394-4eaf-90c1-324354657687", "af617283-94a5-4fb0-a1d2-435465768798",
                         "c1839405-b6c7-4d2e-83f4-657687980a1b"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto thread = make_thread(c.agent, ids[i]);
        dispatch(thread, program(c.program), c.prompt);
        // The emptiness check comes first because back() must not be called on an empty list. The
        // status is awaited separately afterwards, as the last event alone does not show that it
        // has been stored.
        ASSERT_TRUE(wait_until([&] {
            auto all = events(ids[i]);
            return !all.empty() && (all.back().kind == CanonicalEventKind::turn_completed ||
                                    all.back().kind == CanonicalEventKind::turn_failed);
        })) << c.program;
        ASSERT_TRUE(wait_for_status(c.status, ids[i])) << c.program;
        auto last = events(ids[i]).back();
        if (c.text) {
            EXPECT_EQ(last.title, "Turn failed") << c.program;
            EXPECT_EQ(last.text, c.text) << c.program;
            // Every agent's failed thread says why, as a failed Codex thread does.
            EXPECT_EQ(stored(ids[i]).last_error, c.text) << c.program;
        } else {
            EXPECT_EQ(last.title, "Turn completed") << c.program;
            EXPECT_EQ(stored(ids[i]).last_error, std::nullopt) << c.program;
        }
    }

    // The next turn that starts leaves the earlier failure behind.
    auto failed = stored(ids[0]);
    dispatch(failed, program("claude"), "hello");
    // Looks for a completed turn by title, since this thread's events already hold the end of the
    // failed turn and a check for any ended turn would pass at once.
    ASSERT_TRUE(wait_until([&] { return events_titled("Turn completed", ids[0]).size() == 1; }));
    ASSERT_TRUE(wait_for_status(WorkspaceThreadStatus::idle, ids[0]));
    EXPECT_EQ(stored(ids[0]).last_error, std::nullopt);
}

// Follows a single tool call by its item id and expects exactly two events from it, a start and an
// end, both titled as a file change.
TEST_F(GenericRunnerTest, ClaudesFileToolsAreFileChangesToTheirEnd)
{
    auto thread = make_thread(AgentKind::claude);
    dispatch(thread, program("claude"), "write a file");
    ASSERT_TRUE(wait_for_turns(1));
    std::vector<std::string> titles;
    // Counts the events that carry a change list. Without it the path check would be skipped
    // unnoticed if no event had one.
    int named = 0;
    for (const auto& event : events())
        if (event.item_id == "toolu_w") {
            titles.push_back(event.title.value_or("") + " " + event.status.value_or(""));
            // Claude writes to the absolute path; the user reads it inside the worktree.
            if (const auto* changes = event.payload.if_contains("changes")) {
                EXPECT_EQ(changes->at(0).at("path"), "hello.txt");
                ++named;
            }
        }
    EXPECT_EQ(named, 1);
    EXPECT_EQ(titles, (std::vector<std::string>{"fileChange inProgress", "fileChange completed"}));
    // A command of the same turn stays a command.
    for (const auto& event : events()) {
        if (event.item_id == "toolu_1") {
            EXPECT_EQ(event.title, "commandExecution");
        }
    }
}

// A retry is a notice within the turn, not its end: the notices belong to the started turn, which
// then completes once and leaves the thread idle.
TEST_F(GenericRunnerTest, ClaudesRetriesAreRecordedAndItsTurnGoesOn)
{
    auto thread = make_thread(AgentKind::claude);
    dispatch(thread, program("claude"), "retry please");
    ASSERT_TRUE(wait_for_turns(1));
    EXPECT_EQ(stored().status, WorkspaceThreadStatus::idle);
    expect_retries({"Reconnecting... 1/10 (server_error, HTTP 529)", "Reconnecting... 2/10 (server_error, HTTP 529)"},
                   10, events_titled("Turn started").at(0).turn_id);
    EXPECT_EQ(events_titled("Turn completed").size(), 1u);
}

TEST_F(GenericRunnerTest, FailuresBeforeAndAtLaunchEndTheRunnerWithTheirMessage)
{
    // The read-only action is what gets this launch refused; with an ordinary prompt OpenCode
    // runs, as the other tests show. No turn end is recorded to wait for, hence the wait for a
    // failure.
    auto opencode = make_thread(AgentKind::opencode);
    dispatch(opencode, program("opencode"), "explain", ThreadEditorAction::ask);
    ASSERT_TRUE(wait_for_failure());
    EXPECT_EQ(stored().status, WorkspaceThreadStatus::failed);
    EXPECT_EQ(stored().last_error, "OpenCode does not support read-only editor turns.");
    EXPECT_EQ(events_titled("Thread failed").size(), 1u);

    const char* gemini_id = "b0728394-a5b6-4c1d-b2e3-546576879809";
    // A second thread id keeps the failure already stored for the first thread from satisfying
    // this wait.
    auto gemini = make_thread(AgentKind::gemini, gemini_id);
    dispatch(gemini, program("gemini"), "hello");
    ASSERT_TRUE(wait_for_failure(gemini_id));
    EXPECT_EQ(stored(gemini_id).last_error, "This agent does not support workspace threads yet.");
}

// OpenCode's session id is not the thread's id. The runner has to store it from the first turn and
// hand it to the second launch, where it must stand as an argument of its own.
TEST_F(GenericRunnerTest, AnOpenCodeTurnStoresItsSession)
{
    auto thread = make_thread(AgentKind::opencode);
    dispatch(thread, program("opencode"), "hello");
    ASSERT_TRUE(wait_for_turns(1));
    EXPECT_EQ(stored().provider_session_id, "ses_new1");
    dispatch(thread, program("opencode"), "again");
    ASSERT_TRUE(wait_for_turns(2));
    auto launches = launched_arguments();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_NE(std::find(launches[1].begin(), launches[1].end(), "ses_new1"), launches[1].end());
}

}  // namespace
}  // namespace qm::testing
