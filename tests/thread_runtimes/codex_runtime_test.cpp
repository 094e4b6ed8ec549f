/*
 * Runs agent turns through the thread runtime manager, mostly against a fake Codex program, and
 * checks what ends up in the store: events, thread status, last error and session id. The prompt
 * text selects what the fake plays, and its log shows what the runtime sent. The runtime works in
 * the background, so a test dispatches a prompt, waits for a status or an event and asserts after
 * that. Status and events do not arrive as one step, so several tests wait for both.
 */
#include "runtime_fixture.h"

namespace qm::testing {
namespace {

class CodexRuntimeTest : public ThreadRuntimeTest {
protected:
    void SetUp() override
    {
        // The base setup comes first because the log path is built from data_.
        ThreadRuntimeTest::SetUp();
        log_ = data_ / "codex.log";
        log_variable_ = std::make_unique<ScopedVariable>("FAKE_CODEX_LOG", log_.string());
    }

    // A logged line without a method is an answer to a request from Codex. It keeps a placeholder
    // so that positions in this list match positions in the log.
    std::vector<std::string> sent_methods()
    {
        std::vector<std::string> methods;
        for (const auto& line : logged_lines(log_))
            methods.push_back(line.contains("method") ? std::string(line.at("method").as_string()) : "(response)");
        return methods;
    }

    const std::string program = (RUNTIME_FIXTURES / "fake-codex").string();
    std::filesystem::path log_;
    std::unique_ptr<ScopedVariable> log_variable_;
};

TEST_F(CodexRuntimeTest, AFullTurnWithAnApprovalIsRecordedAndTheSessionIsResumedLater)
{
    auto thread = make_thread(AgentKind::codex);
    dispatch(thread, program, "please approve this");
    ASSERT_TRUE(wait_for_status(WorkspaceThreadStatus::waiting_input));
    expect_no_idle_before_the_turn_ran();
    auto approvals = events_titled("Approval required");
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].payload.at("requestId"), "approval-7");
    EXPECT_EQ(approvals[0].turn_id, "turn-1");

    // An unknown request id changes nothing.
    ASSERT_TRUE(manager().send_thread_control(thread.id, ThreadApprovalDecision{"nope", "accept"}));
    // Codex is sent the mapped word decline, while the stored event keeps the word cancel as it
    // was given. The assertions below check both sides.
    ASSERT_TRUE(manager().send_thread_control(thread.id, ThreadApprovalDecision{"approval-7", "cancel"}));
    ASSERT_TRUE(wait_for_status(WorkspaceThreadStatus::idle));

    // Command output is coalesced in time, so where it lands depends on the
    // timing; everything else keeps the agent's order.
    auto output = events_titled("Command output");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].payload.at("outputTail"), "file-a\n");
    std::vector<WorkspaceThreadEvent> all;
    std::vector<std::string> titles;
    // Events without a title are listed by the name of their kind, so streamed text appears as
    // assistant-delta. The indexes used below count in this filtered list, where all[4] is the
    // resolved approval.
    for (auto& event : events())
        if (event.title != "Command output") {
            titles.push_back(event.title.value_or(std::string(thread_event_kind_name(event.kind))));
            all.push_back(std::move(event));
        }
    EXPECT_EQ(titles, (std::vector<std::string>{"Turn started", "assistant-delta", "commandExecution",
                                                "Approval required", "Approval resolved", "assistant-delta",
                                                "commandExecution", "fileChange", "Turn completed"}));
    // Streamed pieces arrive as one coalesced event.
    EXPECT_EQ(all[1].text, "Hello there");
    EXPECT_EQ(all[1].status, "streaming");
    EXPECT_EQ(all[1].payload.at("itemId"), "msg-1");
    EXPECT_EQ(all[4].text, "cancel");
    EXPECT_EQ(all[5].text, "decision decline");
    EXPECT_EQ(all[6].kind, CanonicalEventKind::tool_result);
    EXPECT_EQ(all[7].kind, CanonicalEventKind::tool_result);
    EXPECT_EQ(stored().provider_session_id, "codex-thread-1");
    EXPECT_EQ(stored().last_error, std::nullopt);
    // The update that announces the idle thread follows its store write.
    EXPECT_TRUE(wait_until([&] {
        // The lock is held for the whole check, so the last update cannot change between the two
        // conditions.
        auto updates = updates_.lock();
        return !updates->empty() && updates->back().thread.status == WorkspaceThreadStatus::idle;
    }));

    // The approval answer carried Codex's own id and the mapped decision.
    bool answered = false;
    for (const auto& line : logged_lines(log_))
        if (line.contains("result") && line.at("id") == "approval-7")
            answered = line.at("result").at("decision") == "decline";
    EXPECT_TRUE(answered);

    // A later runtime resumes the stored Codex thread and never starts one.
    manager().retire_thread_runtime(thread.id);
    // The old runtime has to be gone before the log is removed and the next turn is dispatched;
    // otherwise that turn could reach the old process and no new handshake would be logged.
    ASSERT_TRUE(wait_until([&] { return manager().live_runtimes() == 0; }));
    std::filesystem::remove(log_);
    dispatch(thread, program, "second turn");
    ASSERT_TRUE(wait_until([&] { return events_titled("Turn completed").size() == 2; }));
    // The command's output came just before its end, sooner than the timed flush: it is kept.
    auto outputs = events_titled("Command output");
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[1].payload.at("outputTail"), "file-a\n");
    auto methods = sent_methods();
    ASSERT_GE(methods.size(), 4u);
    EXPECT_EQ(methods[0], "initialize");
    EXPECT_EQ(methods[1], "initialized");
    EXPECT_EQ(methods[2], "thread/resume");
    EXPECT_EQ(logged_lines(log_)[2].at("params").at("threadId"), "codex-thread-1");
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "thread/start"), 0);
}

// A fake Codex streams credentials whose marker and value come in
// different pieces, in its message and in a command's output; the coalesced
// text and every stored event are redacted.
TEST_F(CodexRuntimeTest, CredentialsSplitBetweenStreamedPiecesAreRedacted)
{
    auto thread = make_thread(AgentKind::codex);
    // The approval holds the command open until its output is stored.
    dispatch(thread, program, "tell a secret, then approve");
    ASSERT_TRUE(wait_for_status(WorkspaceThreadStatus::waiting_input));
    ASSERT_TRUE(manager().send_thread_control(thread.id, ThreadApprovalDecision{"approval-7", "accept"}));
    ASSERT_TRUE(wait_until([&] { return events_titled("Turn completed").size() == 1; }));
    std::string text;
    for (const auto& event : events()) {
        // Text and serialized payload are joined, so one search covers both. Looking for a short
        // prefix also catches a credential that was stored cut short.
        EXPECT_EQ((event.text.value_or("") + boost::json::serialize(event.payload)).find("QMSEC"), std::string::npos);
        if (event.kind == CanonicalEventKind::assistant_delta)
            text += event.text.value_or("");
    }
    // The pieces are joined before the comparison, so it does not matter how the stream was
    // divided into events. The closing words come from the text sent after the approval.
    EXPECT_EQ(text, R"(Use Authorization: Bearer [redacted] and {"api_key": "[redacted]"} or password=[redacted] done)"
                    "decision accept");
    auto output = events_titled("Command output");
    ASSERT_FALSE(output.empty());
    // The output may be stored in more than one event, depending on timing, and the last one
    // carries the complete tail. The variable's name stays while its value is replaced.
    EXPECT_EQ(output.back().payload.at("outputTail"), "file-a\nGITHUB_TOKEN=[redacted]\n");
}

TEST_F(CodexRuntimeTest, AnInterruptSentBeforeTheTurnIsKnownIsDeliveredOnceItIs)
{
    auto thread = make_thread(AgentKind::codex);
    dispatch(thread, program, "wait for me");
    // Nothing is awaited between the dispatch and the interrupt, so the turn id may not be known
    // yet and the interrupt has to be kept until it is.
    ASSERT_TRUE(manager().send_thread_control(thread.id, ThreadInterrupt{}));
    ASSERT_TRUE(wait_for_status(WorkspaceThreadStatus::stopped));
    auto stopped = events_titled("Turn stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].status, "interrupted");
    // The request must name both the turn and the thread by the ids Codex gave out, which an
    // interrupt sent on too early could not contain.
    bool interrupted = false;
    for (const auto& line : logged_lines(log_))
        if (line.contains("method") && line.at("method") == "turn/interrupt")
            interrupted = line.at("params").at("turnId") == "turn-1" &&
                          line.at("params").at("threadId") == "codex-thread-1";
    EXPECT_TRUE(interrupted);
}

TEST_F(CodexRuntimeTest, ACrashFailsTheThreadAfterTheTextAlreadyReceived)
{
    auto thread = make_thread(AgentKind::codex);
    dispatch(thread, program, "crash now");
    ASSERT_TRUE(wait_for_status(WorkspaceThreadStatus::failed));
    // The status can change before the event is stored, so the event is awaited separately.
    ASSERT_TRUE(wait_until([&] { return !events_titled("Thread failed").empty(); }));
    auto all = events();
    ASSERT_GE(all.size(), 3u);
    // Text still held for coalescing must be written before the failure event, so it is the last
    // event but one. The size check above keeps this index in range.
    EXPECT_EQ(all[all.size() - 2].text, "Hello there");
    EXPECT_EQ(all.back().text, "The Codex thread connection closed.");
    EXPECT_EQ(all.back().role, "system");
    EXPECT_EQ(stored().last_error, "The Codex thread connection closed.");
    EXPECT_EQ(events_titled("Thread failed").size(), 1u);
}

TEST_F(CodexRuntimeTest, CodexsOwnErrorTextReadsWithTheFixedSentenceWithoutItsCredentials)
{
    auto thread = make_thread(AgentKind::codex);
    dispatch(thread, program, "refused");
    ASSERT_TRUE(wait_for_status(WorkspaceThreadStatus::failed));
    ASSERT_TRUE(wait_until([&] { return !events_titled("Thread failed").empty(); }));
    auto failed = events_titled("Thread failed").back();
    // The cause reads with the sentence in the event and in the last error.
    ASSERT_TRUE(failed.text);
    // Only the beginning is compared, because more of Codex's text may follow, and the credential
    // must be absent from that part as well.
    EXPECT_TRUE(failed.text->starts_with("The Codex thread failed: You've hit your usage limit. Try again later."))
        << *failed.text;
    EXPECT_EQ(failed.text->find("QMSECRET9"), std::string::npos) << *failed.text;
    auto last_error = stored().last_error;
    ASSERT_TRUE(last_error);
    EXPECT_EQ(*last_error, *failed.text);
    ASSERT_TRUE(failed.payload.contains("detail"));
    std::string detail(failed.payload.at("detail").as_string());
    EXPECT_TRUE(detail.starts_with("You've hit your usage limit. Try again later.")) << detail;
    EXPECT_EQ(detail.find("QMSECRET9"), std::string::npos) << detail;
}

TEST_F(CodexRuntimeTest, ErrorsCodexRetriesKeepTheTurnRunningAndAreShownAsRetries)
{
    auto thread = make_thread(AgentKind::codex);
    dispatch(thread, program, "flaky");
    ASSERT_TRUE(wait_until([&] { return events_titled("Turn completed").size() == 1; }));
    ASSERT_TRUE(wait_for_status(WorkspaceThreadStatus::idle));
    // Errors that Codex retries by itself leave neither a failed event nor a last error; they are
    // recorded as two retries with their count and cause.
    EXPECT_TRUE(events_titled("Thread failed").empty());
    EXPECT_EQ(stored().last_error, std::nullopt);
    expect_retries({"Reconnecting... 1/5 (stream disconnected before completion)",
                    "Reconnecting... 2/5 (stream disconnected before completion)"},
                   5, "turn-1");
    // The file change after the retries is recorded: Codex recovered by itself.
    EXPECT_EQ(events_titled("fileChange").size(), 1u);
}

TEST_F(CodexRuntimeTest, ALateTurnAnswerAndAChattyStandardErrorStillCompleteTheTurn)
{
    auto thread = make_thread(AgentKind::codex);
    dispatch(thread, program, "late and chatty");
    ASSERT_TRUE(wait_until([&] { return events_titled("Turn completed").size() == 1; }));
    // The status follows the event that ends the turn.
    EXPECT_TRUE(wait_for_status(WorkspaceThreadStatus::idle));
    // The answer to the turn request comes late here, and it must not record the start a second
    // time.
    EXPECT_EQ(events_titled("Turn started").size(), 1u);
}

TEST_F(CodexRuntimeTest, AnOverlongThreadIdFailsTheSession)
{
    // 513 bytes is one more than the longest thread id accepted. The variable is set before the
    // dispatch so that the started program can inherit it.
    ScopedVariable id("FAKE_CODEX_THREAD_ID", std::string(513, 'x'));
    auto thread = make_thread(AgentKind::codex);
    dispatch(thread, program, "hello");
    ASSERT_TRUE(wait_for_failure());
    EXPECT_EQ(stored().last_error, "Codex returned an invalid thread session.");
    // A refused id must not be stored, since a later turn would try to resume it.
    EXPECT_EQ(stored().provider_session_id, std::nullopt);
}

TEST_F(CodexRuntimeTest, AMissingWorktreeOrForeignBranchFailsBeforeAnythingStarts)
{
    auto thread = make_thread(AgentKind::codex);
    // The worktree is moved to a newly created branch that is not the thread's own, which is
    // enough to fail the check before the start.
    run("git -C " + thread.worktree_path + " checkout -q -b quillmarrow/elsewhere");
    dispatch(thread, program, "hello");
    ASSERT_TRUE(wait_for_failure());
    EXPECT_EQ(stored().last_error, "The isolated thread Git metadata is unavailable.");
    // The fake logs the messages it receives, so a missing log shows that not even the handshake
    // took place.
    EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(CodexRuntimeTest, AnAgentWithoutThreadsFailsWithOneEvent)
{
    auto thread = make_thread(AgentKind::amp);
    // The program is the same working fake, so the failure comes from the kind of agent. The first
    // stored event is already the failure, with no started turn before it.
    dispatch(thread, program, "hello");
    ASSERT_TRUE(wait_for_failure());
    EXPECT_EQ(stored().last_error, "This agent does not support workspace threads yet.");
    EXPECT_EQ(events()[0].title, "Thread failed");
    EXPECT_EQ(events()[0].kind, CanonicalEventKind::turn_failed);
}

}  // namespace
}  // namespace qm::testing
