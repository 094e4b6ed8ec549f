// Tasks and runs through their commands: a whole life cycle on a real
// repository with fake agents in real terminals, the accepted statuses of
// each run command, and the repaired failure paths.

#include "run_fixture.h"

#include "run_events/provider_event.h"
#include "runs/run_launch.h"
#include "runs/run_worktree.h"
#include "workspaces/workspace_errors.h"
#include "workspaces/workspace_store.h"

#include <signal.h>

#include <set>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Empty lines are dropped and a last line without a newline is kept: `a\n\nb` gives `a` and `b`.
// The tests can therefore count git's listing lines without allowing for the final newline.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// Polls `/proc` for up to ten seconds, since a stopped process does not vanish at once. A process
// that has ended but has not been waited for still has its entry, so success also means that it
// was reaped.
bool process_gone(std::int64_t pid)
{
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!fs::exists("/proc/" + std::to_string(pid)))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Adds only a short way to build a request from a run id. The services, the database, the fake
// agents and the repository come from the base fixture.
class RunCommandsTest : public RunStoreTest {
protected:
    RunIdRequest run_request(const std::string& id) { return {id}; }
};

TEST_F(RunCommandsTest, TaskWithThreeRunsGoesThroughItsWholeLifeCycle)
{
    add_repository_workspace();
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    ::setenv("FAKE_RUN_ANSWER",
             "{\"type\":\"thread.started\",\"thread_id\":\"0195f0e2-7b1c-4a5e-9d3f-2c8b6a4e1f01\"}\n"
             "{\"type\":\"item.completed\",\"item\":{\"id\":\"i1\",\"type\":\"agent_message\",\"text\":\"On it.\"}}",
             1);
    // The fake agents' behaviour is set in the environment beforehand, because it must be in place
    // when they start. In this mode an agent asks its question and stays alive until it is told
    // `done`.
    auto task = create_task(task_request({AgentKind::claude, AgentKind::codex, AgentKind::cursor}));
    ASSERT_EQ(task.runs.size(), 3u);
    // Collects the process ids of the first agents, and later those of the resumed and the
    // replacement agent, so that the end of the test can show that none is left running.
    std::set<std::int64_t> pids;
    for (const auto& run : task.runs) {
        EXPECT_EQ(run.status, AgentRunStatus::running) << run.id;
        ASSERT_TRUE(run.pid);
        pids.insert(*run.pid);
        EXPECT_TRUE(fs::is_directory(run.worktree_path));
        // The branch name carries the first eight characters of the task id.
        EXPECT_TRUE(run.branch_name.starts_with("quillmarrow/" + task.id.substr(0, 8) + "/"));
        EXPECT_TRUE(wait_for_output(run.id, "question: shall I go on?"));
        auto arguments = recorded_arguments(run.id);
        EXPECT_NE(std::find(arguments.begin(), arguments.end(), "Fix the failing test"), arguments.end());
    }
    EXPECT_EQ(task.status, TaskStatus::running);
    // Git lists the main checkout as well, so three runs make four lines.
    EXPECT_EQ(lines_of(git_text({"worktree", "list"})).size(), 4u);
    const auto claude = task.runs[0].id, codex = task.runs[1].id, cursor = task.runs[2].id;

    // A reply to a live run is typed into its terminal.
    ASSERT_EQ(outcome(reply_agent_run(*services_, {claude, "keep going", std::nullopt}, DocumentForm::whole)), "ok");
    EXPECT_TRUE(wait_for_output(claude, "heard: keep going"));

    // Hibernation stops the agent and keeps its worktree; once the agent
    // has answered, resuming continues its session there.
    ASSERT_TRUE(testing::wait_until([&] {
        return query_value(database(), "SELECT COUNT(*) FROM agent_run_events WHERE run_id = '" + codex +
                                           "' AND kind = 'assistant-message'")
                   .value_or("0") != "0";
    }));
    // The agent must have answered before this point. A run hibernated earlier starts afresh on
    // resume and would not get the `resume --last` arguments checked below.
    ASSERT_EQ(outcome(hibernate_agent_run(*services_, run_request(codex), DocumentForm::whole)), "ok");
    EXPECT_TRUE(process_gone(*task.runs[1].pid));
    EXPECT_EQ(load_run(codex).status, AgentRunStatus::hibernated);
    EXPECT_TRUE(fs::is_directory(task.runs[1].worktree_path));
    ASSERT_EQ(outcome(resume_agent_run(*services_, run_request(codex), DocumentForm::whole)), "ok");
    EXPECT_EQ(load_run(codex).status, AgentRunStatus::running);
    // The run id has now been used for two launches. Looking for the arguments that end with the
    // resume prompt selects the second one.
    auto resumed = recorded_arguments_ending_with(codex, RESUME_PROMPT);
    // The comparison below builds a range of five elements, so a shorter list has to stop the test
    // here.
    ASSERT_GE(resumed.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(resumed.begin(), resumed.begin() + 5),
              (std::vector<std::string>{"exec", "--sandbox", "workspace-write", "resume", "--last"}));
    EXPECT_EQ(resumed.back(), std::string(RESUME_PROMPT));
    // Resuming starts a new process, so the stored id differs from the one collected at the start.
    pids.insert(*load_run(codex).pid);

    // The agent finishes; the run completes with its exit code.
    ASSERT_EQ(outcome(reply_agent_run(*services_, {claude, "done", std::nullopt}, DocumentForm::whole)), "ok");
    ASSERT_TRUE(wait_for_status(claude, AgentRunStatus::completed));
    EXPECT_EQ(load_run(claude).exit_code, 0);

    // A retry adds a replacement run in a fresh worktree.
    ASSERT_EQ(outcome(retry_agent_run(*services_, {claude, "Try again with care"}, DocumentForm::whole)), "ok");
    auto retried = load_task(task.id);
    ASSERT_EQ(retried.runs.size(), 4u);
    // The replacement is appended after the three original runs, hence index 3. The original run
    // keeps its record and its own worktree.
    const auto replacement = retried.runs[3];
    EXPECT_EQ(replacement.agent, AgentKind::claude);
    EXPECT_EQ(replacement.status, AgentRunStatus::running);
    EXPECT_NE(replacement.worktree_path, task.runs[0].worktree_path);
    pids.insert(*replacement.pid);

    // Cancelling stops every live agent and keeps the worktrees.
    ASSERT_EQ(outcome(cancel_task(*services_, {task.id}, DocumentForm::whole)), "ok");
    auto cancelled = load_task(task.id);
    EXPECT_EQ(cancelled.status, TaskStatus::cancelled);
    // A run that had already finished keeps its result: cancelling the task changes only the runs
    // that were still live.
    EXPECT_EQ(cancelled.runs[0].status, AgentRunStatus::completed);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(cancelled.runs[i].status, AgentRunStatus::cancelled) << i;
    for (auto pid : pids)
        EXPECT_TRUE(process_gone(pid)) << pid;

    // Clean-up removes a run's worktree and branch and keeps its record.
    ASSERT_EQ(outcome(cleanup_agent_run(*services_, run_request(cursor), DocumentForm::whole)), "ok");
    EXPECT_TRUE(load_run(cursor).cleaned_at);
    EXPECT_FALSE(fs::exists(task.runs[2].worktree_path));
    // Removal, unlike clean-up, deletes the record as well. Of the four runs three remain, and the
    // cleaned one is still among them.
    ASSERT_EQ(outcome(remove_agent_run(*services_, run_request(codex), DocumentForm::whole)), "ok");
    EXPECT_EQ(load_task(task.id).runs.size(), 3u);
    ASSERT_EQ(outcome(remove_task(*services_, {task.id}, DocumentForm::whole)), "ok");

    EXPECT_FALSE(query_value(database(), "SELECT id FROM tasks WHERE id = '" + task.id + "'"));
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM agent_runs"), "0");
    // Only the main checkout and the `main` branch are left, so removing the task also removed the
    // worktrees and branches of its remaining runs.
    EXPECT_EQ(lines_of(git_text({"worktree", "list"})).size(), 1u);
    EXPECT_EQ(lines_of(git_text({"branch", "--list"})), (std::vector<std::string>{"* main"}));
    // The events outlive the task: its row is already gone when they are read. Joining the types
    // into one string lets each be looked for without depending on their exact order or number.
    auto events = query_value(database(), "SELECT group_concat(type, ' ') FROM (SELECT type FROM events ORDER BY "
                                          "sequence)");
    ASSERT_TRUE(events);
    for (const char* type : {"task.created", "agent.run.started", "agent.message.sent", "agent.run.retried",
                             "task.cancelled", "agent.run.cleaned"})
        EXPECT_NE(events->find(type), std::string::npos) << type;
}

TEST_F(RunCommandsTest, EachRunCommandAcceptsOnlyItsStatuses)
{
    add_repository_workspace();
    // The enumerators index both `names` and each row's `accepted` array, and the loop runs from
    // the first to the last. A new command has to be added to all of them in the same position,
    // and to the `switch`.
    enum Command { reply, retry, hibernate, resume, remove, cleanup };
    const char* names[] = {"reply", "retry", "hibernate", "resume", "remove", "cleanup"};
    struct Row {
        const char* status;
        std::array<bool, 6> accepted;
    };
    // Accepted per command, in the order of `Command`. A live run's reply
    // needs its terminal, which these rows do not have.
    const Row rows[] = {
        {"queued", {false, false, true, false, false, false}},
        {"preparing", {false, false, true, false, false, false}},
        {"running", {false, false, true, false, false, false}},
        {"hibernated", {true, true, false, true, true, true}},
        {"completed", {true, true, false, false, true, true}},
        {"failed", {true, true, false, false, true, true}},
        {"cancelled", {false, true, false, false, true, true}},
    };
    for (const auto& row : rows) {
        for (int command = reply; command <= cleanup; ++command) {
            // Each of the 42 pairs of status and command gets a new task, because an accepted
            // command changes or deletes its run and would spoil the next check.
            auto task = create_task(task_request({AgentKind::claude}));
            const auto id = task.runs.at(0).id;
            // The agent must be finished and its terminal discarded before the status is
            // overwritten. Otherwise the monitor could still store a status of its own, and a
            // reply could find a live terminal.
            ASSERT_TRUE(wait_for_status(id, AgentRunStatus::completed));
            state_->terminal_registry().discard_terminal(id);
            // Writing the status directly reaches states such as `queued` and `preparing` without
            // having to catch a run while it passes through them.
            sql("UPDATE agent_runs SET status = '" + std::string(row.status) + "' WHERE id = '" + id + "'");
            // A result must hold something before the `switch` fills it. Starting with an error
            // means that a command without a case could not pass as accepted.
            Result<JsonReplyText, CommandError> result = tl::unexpected(AGENT_OPERATION_FAILED);
            switch (command) {
            case reply:
                result = reply_agent_run(*services_, {id, "more please", std::nullopt}, DocumentForm::whole);
                break;
            case retry: result = retry_agent_run(*services_, {id, "again please"}, DocumentForm::whole); break;
            case hibernate: result = hibernate_agent_run(*services_, {id}, DocumentForm::whole); break;
            case resume: result = resume_agent_run(*services_, {id}, DocumentForm::whole); break;
            case remove: result = remove_agent_run(*services_, {id}, DocumentForm::whole); break;
            case cleanup: result = cleanup_agent_run(*services_, {id}, DocumentForm::whole); break;
            }
            EXPECT_EQ(outcome(result), row.accepted[command] ? "ok" : "INVALID_STATE")
                << names[command] << " on " << row.status;
            // The direct update changed the run and not its task, so the task's status is worked
            // out again before the task is removed. Removal has to succeed here even when the
            // `remove` command has already deleted the only run.
            ASSERT_TRUE(refresh_task_status(database(), task.id));
            ASSERT_EQ(outcome(remove_task(*services_, {task.id}, DocumentForm::whole)), "ok");
        }
    }
}

TEST_F(RunCommandsTest, RequestsAreCheckedBeforeTheStoreIsTouched)
{
    add_repository_workspace();
    struct Case {
        const char* label;
        std::function<Result<JsonReplyText, CommandError>()> call;
        const char* code;
    };
    // A well-formed id that belongs to no run, so it passes the format check and fails at the
    // lookup. The same id in braces also ends in `NOT_FOUND`, while `abc` is refused as an
    // argument.
    const std::string unknown = "7d1b2f7e-5c64-4a57-9d7b-2f1f0f7b4a11";
    // Starts from a valid request and lets the case change one thing, so the refusal can be put
    // down to that change.
    auto request = [&](auto edit) {
        auto r = task_request({AgentKind::claude});
        edit(r);
        return create_agent_task(*services_, r, true, DocumentForm::whole);
    };
    // The calls are stored and made only in the loop below. They capture the helper and the
    // services by reference, so they must run while this test's locals exist. The first prompt
    // shows that surrounding spaces do not count: `  ab ` is judged as two letters.
    const std::vector<Case> cases = {
        {"prompt of two letters", [&] { return request([](auto& r) { r.prompt = "  ab "; }); }, "INVALID_ARGUMENT"},
        {"ten agents", [&] { return request([](auto& r) { r.agents.assign(10, AgentKind::claude); }); },
         "INVALID_ARGUMENT"},
        {"yolo with aider",
         [&] {
             return request([](auto& r) {
                 r.agents = {AgentKind::aider};
                 r.permission_mode = TaskPermissionMode::yolo;
             });
         },
         "INVALID_ARGUMENT"},
        {"gemini configuration",
         [&] { return request([](auto& r) {
                   r.configurations = {{AgentKind::gemini, {}, {}, {}}};
               }); },
         "INVALID_ARGUMENT"},
        {"effort with a space",
         [&] { return request([](auto& r) {
                   r.configurations = {{AgentKind::claude, {}, "hi gh", {}}};
               }); },
         "INVALID_ARGUMENT"},
        {"unknown skill", [&] { return request([](auto& r) { r.skill_ids = {"nope"}; }); }, "INVALID_ARGUMENT"},
        // Legal as a prompt, but too long for Antigravity's "--print=" argument:
        // refused before anything is stored rather than failing its start.
        {"antigravity prompt over one argument",
         [&] {
             return request([](auto& r) {
                 r.agents = {AgentKind::antigravity};
                 r.prompt = std::string(20'000, 'a');
             });
         },
         "INVALID_ARGUMENT"},
        {"not a JPEG",
         [&] {
             return request([](auto& r) { r.browser_context = BrowserContextRequest{"data:image/png;base64,AAAA"}; });
         },
         "INVALID_ARGUMENT"},
        {"unknown workspace", [&] { return request([](auto& r) { r.workspace_id = "missing"; }); },
         "WORKSPACE_NOT_FOUND"},
        {"run id not a UUID", [&] { return resume_agent_run(*services_, {"abc"}, DocumentForm::whole); },
         "INVALID_ARGUMENT"},
        {"unknown run", [&] { return cleanup_agent_run(*services_, {unknown}, DocumentForm::whole); }, "NOT_FOUND"},
        {"run id in braces", [&] { return cleanup_agent_run(*services_, {"{" + unknown + "}"}, DocumentForm::whole); },
         "NOT_FOUND"},
        {"task id not a UUID", [&] { return cancel_task(*services_, {"abc"}, DocumentForm::whole); },
         "INVALID_ARGUMENT"},
        {"empty reply",
         [&] {
             // The run does not exist either, yet the answer is `INVALID_ARGUMENT` and not
             // `NOT_FOUND`: the text is checked before the run is looked up. The short retry
             // prompt below shows the same order.
             return reply_agent_run(*services_, {unknown, "   ", std::nullopt}, DocumentForm::whole);
         },
         "INVALID_ARGUMENT"},
        {"retry prompt of two letters",
         [&] {
             return retry_agent_run(*services_, {unknown, "ab"}, DocumentForm::whole);
         },
         "INVALID_ARGUMENT"},
        {"501 attention ids",
         [&] {
             // Each id is well formed, so it is the length of the list that is refused.
             return update_agent_run_attention(*services_, {std::vector<std::string>(501, unknown), true},
                                               DocumentForm::whole);
         },
         "INVALID_ARGUMENT"},
        {"refresh with an array", [&] { return refresh_agents(*services_, boost::json::array{}, DocumentForm::whole); },
         "INVALID_ARGUMENT"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.call()), c.code) << c.label;
    // No case left a task behind, including those whose request was wrong only in its last part.
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM tasks"), "0");
    // The same command accepts an object, so the array above was refused for its type.
    EXPECT_EQ(outcome(refresh_agents(*services_, boost::json::object{}, DocumentForm::whole)), "ok");
}

// A removed workspace keeps its row, hidden: a task for it is refused with
// the workspace's own words, and nothing is stored.
TEST_F(RunCommandsTest, ATaskForARemovedWorkspaceSaysTheWorkspaceIsGone)
{
    auto id = add_repository_workspace();
    {
        // The storage guard lives only in this block. It has to be released before the command
        // below, which uses the same storage.
        auto guard = lock_storage(database());
        ASSERT_TRUE(guard);
        // An error and "no visible workspace with this id" both become false, so the test cannot
        // go on with a workspace that is still visible.
        ASSERT_TRUE(hide_visible_workspace(**guard, id).value_or(false));
    }
    auto reply = create_agent_task(*services_, task_request({AgentKind::claude}), true, DocumentForm::whole);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), WORKSPACE_NOT_FOUND);
    EXPECT_STREQ(reply.error().message, "The selected workspace no longer exists.");
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM tasks"), "0");
}

TEST_F(RunCommandsTest, AStandardTaskWithAnUnsupportedAgentEndsCancelled)
{
    add_repository_workspace();
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    // Runs start in the order of the agents. The first one is therefore already running when the
    // second cannot be started, and has to be stopped again.
    auto reply = create_agent_task(*services_, task_request({AgentKind::claude, AgentKind::aider}), true,
                                   DocumentForm::whole);
    EXPECT_EQ(outcome(reply), "AGENT_UNAVAILABLE");
    // The failed reply carries no task, so the stored one is fetched as the newest.
    auto task = newest_task();
    EXPECT_EQ(task.status, TaskStatus::cancelled);
    // The two runs end differently: the one that was started is cancelled along with the task,
    // while the one that could not start is failed and its worktree is cleaned up at once.
    EXPECT_EQ(task.runs[0].status, AgentRunStatus::cancelled);
    EXPECT_EQ(task.runs[1].status, AgentRunStatus::failed);
    EXPECT_TRUE(task.runs[1].cleaned_at);
    EXPECT_FALSE(fs::exists(task.runs[1].worktree_path));
    EXPECT_EQ(task.runs[1].output.back().text,
              "Quillmarrow could not start the agent (stage: command-resolution; code: missing-executable).");
    // The first run's agent was started and is stopped again; its monitor may
    // already have removed the ended terminal.
    auto terminal = state_->terminal_registry().get_terminal_snapshot(task.runs[0].id);
    if (terminal) {
        EXPECT_EQ(terminal->status, TerminalStatus::exited);
    }
}

TEST_F(RunCommandsTest, AWorktreeDeletedByHandIsStillCleanedUpAndRemoved)
{
    add_repository_workspace();
    auto task = create_task(task_request({AgentKind::claude, AgentKind::codex}));
    for (const auto& run : task.runs)
        ASSERT_TRUE(wait_for_status(run.id, AgentRunStatus::completed));
    // Git is not told about this, so it still has both worktrees registered and their branches in
    // place. The commands below have to clear those away although the folders are gone.
    for (const auto& run : task.runs)
        fs::remove_all(run.worktree_path);

    // Two paths to the same end: the first run is only cleaned up and keeps its record, the second
    // is removed entirely.
    ASSERT_EQ(outcome(cleanup_agent_run(*services_, {task.runs[0].id}, DocumentForm::whole)), "ok");
    EXPECT_TRUE(load_run(task.runs[0].id).cleaned_at);
    ASSERT_EQ(outcome(remove_agent_run(*services_, {task.runs[1].id}, DocumentForm::whole)), "ok");
    EXPECT_EQ(lines_of(git_text({"worktree", "list"})).size(), 1u);
    EXPECT_EQ(lines_of(git_text({"branch", "--list"})), (std::vector<std::string>{"* main"}));
}

TEST_F(RunCommandsTest, RemovingAHibernatedRunLeavesItsTaskSettled)
{
    add_repository_workspace();
    auto task = create_task(task_request({AgentKind::claude, AgentKind::codex}));
    for (const auto& run : task.runs)
        ASSERT_TRUE(wait_for_status(run.id, AgentRunStatus::completed));
    // The dereferenced result says whether a row was changed, so the assertion also fails if the
    // run was not there to be marked.
    ASSERT_TRUE(*mark_agent_run_hibernated(database(), task.runs[1].id));
    ASSERT_TRUE(refresh_task_status(database(), task.id));
    // One completed and one hibernated run make the task hibernated, so a single sleeping run is
    // enough to keep the task from counting as finished.
    EXPECT_EQ(load_task(task.id).status, TaskStatus::hibernated);

    ASSERT_EQ(outcome(remove_agent_run(*services_, {task.runs[1].id}, DocumentForm::whole)), "ok");
    auto settled = load_task(task.id);
    EXPECT_EQ(settled.runs.size(), 1u);
    // The test does not refresh the status after the removal, so the command must do it. Without
    // that the task would stay hibernated with no hibernated run in it.
    EXPECT_EQ(settled.status, TaskStatus::completed);
    EXPECT_FALSE(fs::exists(task.runs[1].worktree_path));

    // A hibernated task is removed whole as well.
    ASSERT_TRUE(*mark_agent_run_hibernated(database(), task.runs[0].id));
    // Marking the run does not touch the task, so its status has to be refreshed before the task
    // counts as hibernated.
    ASSERT_TRUE(refresh_task_status(database(), task.id));
    ASSERT_EQ(outcome(remove_task(*services_, {task.id}, DocumentForm::whole)), "ok");
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM tasks"), "0");
    EXPECT_EQ(lines_of(git_text({"worktree", "list"})).size(), 1u);
}

TEST_F(RunCommandsTest, ARetryWithoutAWorktreeLeavesNoQueuedRun)
{
    add_repository_workspace();
    auto task = create_task(task_request({AgentKind::claude}));
    ASSERT_TRUE(wait_for_status(task.runs[0].id, AgentRunStatus::completed));
    // The task's worktree folder is taken by a file, so no new worktree can
    // be made under it.
    auto folder = data() / "worktrees" / workspace_id_ / task.id;
    // The folder has to go before a file can take its name. With a file in that place, creating
    // any folder below it fails.
    fs::remove_all(folder);
    write_file(folder, "in the way");

    EXPECT_EQ(outcome(retry_agent_run(*services_, {task.runs[0].id, "Try once more"}, DocumentForm::whole)),
              "WORKTREE_FAILED");
    auto after = load_task(task.id);
    // The failed retry keeps its record, with the stage at which it stopped, instead of vanishing
    // or staying queued.
    ASSERT_EQ(after.runs.size(), 2u);
    EXPECT_EQ(after.runs[1].status, AgentRunStatus::failed);
    EXPECT_NE(after.runs[1].output.back().text.find("stage: worktree"), std::string::npos);
    // The task takes its status from the failed replacement although the original run completed.
    EXPECT_EQ(after.status, TaskStatus::failed);
}

TEST_F(RunCommandsTest, ARunHibernatedWhileQueuedIsStartedByResume)
{
    add_repository_workspace();
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    auto task = create_task(task_request({AgentKind::claude}));
    // The row is inserted directly, so this run has neither a worktree nor an agent, as if its
    // start had not been reached yet.
    auto queued = insert_agent_run_row(database(), task.id, AgentKind::codex, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(queued);
    ASSERT_EQ(outcome(hibernate_agent_run(*services_, {queued->id}, DocumentForm::whole)), "ok");
    EXPECT_EQ(load_run(queued->id).status, AgentRunStatus::hibernated);

    ASSERT_EQ(outcome(resume_agent_run(*services_, {queued->id}, DocumentForm::whole)), "ok");
    auto started = load_run(queued->id);
    EXPECT_EQ(started.status, AgentRunStatus::running);
    // Resuming has to do the whole start, including the worktree that was never made.
    EXPECT_TRUE(fs::is_directory(started.worktree_path));
    // The last argument is the task's own prompt and not the resume prompt, because there is no
    // earlier work to continue.
    EXPECT_EQ(recorded_arguments(queued->id).back(), "Fix the failing test");
}

// Stopped before its agent answered, a run starts afresh on resume with its
// own task in the prompt: an agent that continues "its latest session" got a
// bare resume without the task, and Claude, which names its session, may
// never have saved it and refused "--resume" of it.
TEST_F(RunCommandsTest, ARunHibernatedBeforeItsAgentAnsweredResumesWithItsTask)
{
    add_repository_workspace();
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    ::setenv("FAKE_RUN_ANSWER", R"({"type":"thread.started","thread_id":"0195f0e2-7b1c-4a5e-9d3f-2c8b6a4e1f02"})", 1);
    auto task = create_task(task_request({AgentKind::codex, AgentKind::opencode, AgentKind::claude}));
    ASSERT_EQ(task.runs.size(), 3u);
    for (const auto& run : task.runs) {
        ASSERT_TRUE(wait_for_output(run.id, "question: shall I go on?"));
        // Waiting until the thread id is stored makes the case strict: the run then knows a
        // session, and must still start afresh because the agent has not answered anything.
        if (run.agent == AgentKind::codex) {
            ASSERT_TRUE(testing::wait_until([&] {
                return query_value(database(), "SELECT COUNT(*) FROM agent_run_events WHERE run_id = '" + run.id +
                                                   "' AND payload_json LIKE '%threadId%'")
                           .value_or("0") != "0";
            }));
        }
        ASSERT_EQ(outcome(hibernate_agent_run(*services_, {run.id}, DocumentForm::whole)), "ok");
        ASSERT_EQ(outcome(resume_agent_run(*services_, {run.id}, DocumentForm::whole)), "ok");
        // The run id has two recorded launches by now. This one is recognised by an argument that
        // ends with the resume prompt, and that argument need not be the last.
        auto resumed = recorded_arguments_with_one_ending(run.id, RESUME_PROMPT);
        // These are the flags by which the agents continue an earlier session. None may appear,
        // whichever of the three agents is started.
        for (const char* flag : {"resume", "--last", "--continue", "--resume"})
            EXPECT_EQ(std::find(resumed.begin(), resumed.end(), flag), resumed.end()) << agent_kind_id(run.agent);
        // The resume prompt stands at the end of a longer text, so the check is on the ending. The
        // same argument must also contain the original task.
        auto prompt = std::find_if(resumed.begin(), resumed.end(),
                                   [](const std::string& argument) { return argument.ends_with(RESUME_PROMPT); });
        ASSERT_NE(prompt, resumed.end());
        EXPECT_NE(prompt->find("Fix the failing test"), std::string::npos) << agent_kind_id(run.agent);
    }
    ASSERT_EQ(outcome(cancel_task(*services_, {task.id}, DocumentForm::whole)), "ok");
}

// A Claude run that did answer is resumed by its session; when Claude no
// longer has that session, the run says so in words, and a reply starts it
// afresh with its task.
TEST_F(RunCommandsTest, AResumeOfAMissingClaudeSessionSaysSoAndAReplyStartsAfresh)
{
    add_repository_workspace();
    // The fake agent keeps its saved sessions in this folder, which lets the test take one away.
    auto sessions = temp_.path() / "sessions";
    fs::create_directories(sessions);
    ::setenv("FAKE_RUN_SESSIONS", sessions.c_str(), 1);
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    ::setenv(
        "FAKE_RUN_ANSWER",
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"On it."}}})",
        1);
    const auto id = create_task(task_request({AgentKind::claude})).runs.at(0).id;
    // The fake answer arrives as a piece of streamed text, so either kind of event counts as an
    // answer. Without this wait the run could be hibernated unanswered and would not be resumed by
    // its session.
    ASSERT_TRUE(testing::wait_until([&] {
        return query_value(database(), "SELECT COUNT(*) FROM agent_run_events WHERE run_id = '" + id +
                                           "' AND kind IN ('assistant-message', 'assistant-delta')")
                   .value_or("0") != "0";
    }));
    ASSERT_EQ(outcome(hibernate_agent_run(*services_, {id}, DocumentForm::whole)), "ok");
    // Claude saved the session it answered in; it is lost since.
    ASSERT_EQ(std::distance(fs::directory_iterator(sessions), fs::directory_iterator()), 1);
    // The folder is made again empty, so the agent finds its store in place and only the session
    // missing.
    fs::remove_all(sessions);
    fs::create_directories(sessions);

    // The command itself succeeds, since the agent does start. The missing session comes to light
    // only when the agent reports it, so the failure is awaited as a change of status.
    ASSERT_EQ(outcome(resume_agent_run(*services_, {id}, DocumentForm::whole)), "ok");
    ASSERT_TRUE(wait_for_status(id, AgentRunStatus::failed));
    // Title and text are joined in the query, so one comparison covers both.
    auto said = query_value(database(), "SELECT title || ': ' || text FROM agent_run_events WHERE run_id = '" + id +
                                            "' AND kind = 'turn-failed'");
    EXPECT_EQ(said, std::string(MISSING_SESSION_TITLE) + ": " + std::string(MISSING_SESSION_TEXT));

    ASSERT_EQ(outcome(reply_agent_run(*services_, {id, "Carry on", std::nullopt}, DocumentForm::whole)), "ok");
    auto restarted = recorded_arguments_with_one_ending(id, "New instruction:\nCarry on");
    // Going back to the lost session would fail again, so the restart must not use `--resume`. It
    // names a session with `--session-id` instead.
    EXPECT_EQ(std::find(restarted.begin(), restarted.end(), "--resume"), restarted.end());
    EXPECT_NE(std::find(restarted.begin(), restarted.end(), "--session-id"), restarted.end());
    // The new process knows nothing of the earlier conversation, so one argument has to carry both
    // the introduction and the original task.
    EXPECT_NE(std::find_if(restarted.begin(), restarted.end(),
                           [](const std::string& argument) {
                               return argument.starts_with("Continue the same Quillmarrow task") &&
                                      argument.find("Fix the failing test") != std::string::npos;
                           }),
              restarted.end());
    ASSERT_EQ(outcome(reply_agent_run(*services_, {id, "done", std::nullopt}, DocumentForm::whole)), "ok");
    EXPECT_TRUE(wait_for_status(id, AgentRunStatus::completed));
}

TEST_F(RunCommandsTest, ReplyToAFinishedRunResumesItInItsWorktree)
{
    add_repository_workspace();
    auto task = create_task(task_request({AgentKind::droid}));
    const auto id = task.runs[0].id;
    ASSERT_TRUE(wait_for_status(id, AgentRunStatus::completed));
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    // The fake agent's mode was changed after the first turn had ended by itself. The new process
    // therefore stays alive, and the run can be seen running.
    ASSERT_EQ(outcome(reply_agent_run(*services_, {id, "Now add the docs", std::nullopt}, DocumentForm::whole)), "ok");
    auto run = load_run(id);
    EXPECT_EQ(run.status, AgentRunStatus::running);
    // The reply continues in the same worktree, so the files left by the first turn are there for
    // the second.
    EXPECT_EQ(run.worktree_path, task.runs[0].worktree_path);
    // Droid cannot continue its own session: it is handed the conversation
    // so far and the message.
    auto prompt = recorded_arguments_ending_with(id, "New instruction:\nNow add the docs").back();
    EXPECT_TRUE(prompt.starts_with("Continue the same Quillmarrow task")) << prompt;
    EXPECT_TRUE(prompt.ends_with("New instruction:\nNow add the docs")) << prompt;

    // A reply with a screenshot cannot go to a live run.
    auto jpeg = "data:image/jpeg;base64,/9j/2Q==";
    // The run is still live at this point. The refusal comes from the screenshot, since a plain
    // reply to a live run is typed into its terminal.
    EXPECT_EQ(outcome(reply_agent_run(*services_, {id, "look", BrowserContextRequest{jpeg}}, DocumentForm::whole)),
              "INVALID_STATE");
}

// The page places a reply among the run's events by its History time: an
// agent that answers at once must not have its new turn stored before it.
TEST_F(RunCommandsTest, AReplyIsRecordedBeforeAnythingItsNewTurnWrites)
{
    add_repository_workspace();
    ::setenv("FAKE_RUN_MODE", "lines", 1);
    ::setenv("FAKE_RUN_LINES", (fs::path(QM_TEST_FIXTURES_DIR) / "run_events" / "sessions" / "claude.jsonl").c_str(),
             1);
    ::unsetenv("FAKE_RUN_SECONDS");
    // In this mode the fake agent writes recorded lines and ends without waiting for input. That
    // makes the new turn's events follow its start as closely as possible, which is the case that
    // could get ahead of the reply.
    const auto id = create_task(task_request({AgentKind::claude})).runs.at(0).id;
    ASSERT_TRUE(wait_for_status(id, AgentRunStatus::completed));
    // A missing row becomes the text `none`, which the assertions below can tell from a real
    // value.
    auto value = [&](const std::string& statement) { return query_value(database(), statement).value_or("none"); };
    // The highest sequence number of the first turn is the dividing line: any event of this run
    // above it belongs to the turn caused by the reply.
    const auto first_turn_end = value("SELECT MAX(sequence) FROM agent_run_events WHERE run_id = '" + id + "'");

    ASSERT_EQ(outcome(reply_agent_run(*services_, {id, "Now add the docs", std::nullopt}, DocumentForm::whole)), "ok");
    ASSERT_TRUE(wait_for_status(id, AgentRunStatus::completed));
    // Time and sequence are fetched as one string separated by a space and taken apart below. Only
    // one message has been sent so far, so no ordering is needed.
    auto sent = value("SELECT occurred_at || ' ' || sequence FROM events WHERE type = 'agent.message.sent'");
    // Both turns record a start, and the newest one belongs to the reply.
    auto started = value("SELECT occurred_at || ' ' || sequence FROM events WHERE type = 'agent.run.started' "
                         "ORDER BY sequence DESC LIMIT 1");
    auto turn = value("SELECT occurred_at FROM agent_run_events WHERE run_id = '" + id + "' AND sequence > " +
                      first_turn_end + " ORDER BY sequence LIMIT 1");
    ASSERT_NE(sent, "none");
    ASSERT_NE(turn, "none");
    const auto sent_time = sent.substr(0, sent.find(' '));
    // Times are compared as text, which orders timestamps of one fixed layout correctly. Equal
    // values are allowed, because two records can fall on the same instant.
    EXPECT_LE(sent_time, turn) << "the reply was recorded after its new turn began";
    EXPECT_LE(sent_time, started.substr(0, started.find(' ')));
    // The sequence numbers settle the order when the times are equal, so here the comparison is
    // strict. They are converted to numbers because as text `10` would sort before `9`.
    EXPECT_LT(std::stoll(sent.substr(sent.find(' ') + 1)), std::stoll(started.substr(started.find(' ') + 1)))
        << "History lists the reply after the start it caused";

    // A reply whose agent cannot start again is not recorded as sent.
    fs::remove(bin() / "claude");
    // The agent's program has just been removed, so no new process can start. The count below must
    // stay at the one message of the successful reply.
    EXPECT_NE(outcome(reply_agent_run(*services_, {id, "And the tests", std::nullopt}, DocumentForm::whole)), "ok");
    EXPECT_EQ(value("SELECT COUNT(*) FROM events WHERE type = 'agent.message.sent'"), "1");
}

TEST_F(RunCommandsTest, AScreenshotReachesTheAgentAsAPrivateFileForTheRunOnly)
{
    add_repository_workspace();
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    auto request = task_request({AgentKind::claude});
    request.browser_context = BrowserContextRequest{"data:image/jpeg;base64,/9j/2Q=="};
    auto task = create_task(request);
    const auto& run = task.runs.at(0);
    auto image = fs::path(run.worktree_path) / ".quillmarrow-design-context.jpg";
    struct stat info {};
    ASSERT_EQ(::stat(image.c_str(), &info), 0);
    // Only the owner may read or write the screenshot. The mask drops the file type bits and
    // leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The file holds the decoded bytes of the data URL, not its base64 text.
    EXPECT_EQ(read_file(image), std::string("\xFF\xD8\xFF\xD9"));
    auto arguments = recorded_arguments(run.id);
    // The task text comes first, and the browser context follows after a blank line in the same
    // argument.
    EXPECT_NE(std::find_if(arguments.begin(), arguments.end(),
                           [](const auto& a) {
                               return a.starts_with("Fix the failing test\n\nQuillmarrow browser context:");
                           }),
              arguments.end());
    // The file must last as long as the agent may still read it, so its removal is checked only
    // after the agent has ended.
    ASSERT_EQ(outcome(reply_agent_run(*services_, {run.id, "done", std::nullopt}, DocumentForm::whole)), "ok");
    ASSERT_TRUE(wait_for_status(run.id, AgentRunStatus::completed));
    EXPECT_FALSE(fs::exists(image)) << "the screenshot goes when the agent ends";
}

TEST_F(RunCommandsTest, AttentionMarksAllListedRunsOrNone)
{
    add_repository_workspace();
    auto task = create_task(task_request({AgentKind::claude}));
    const auto id = task.runs[0].id;
    ASSERT_TRUE(wait_for_status(id, AgentRunStatus::completed));
    const std::string absent = "7d1b2f7e-5c64-4a57-9d7b-2f1f0f7b4a11";
    // A well-formed id that no longer names a run is passed over, and the runs that do exist are
    // still marked.
    ASSERT_EQ(outcome(update_agent_run_attention(*services_, {{id, absent}, false}, DocumentForm::whole)), "ok");
    EXPECT_FALSE(load_run(id).unread);
    // One malformed id refuses the whole list. The valid id before it must not be marked, which
    // the next line confirms by its unchanged flag.
    EXPECT_EQ(outcome(update_agent_run_attention(*services_, {{id, "bad"}, true}, DocumentForm::whole)),
              "INVALID_ARGUMENT");
    EXPECT_FALSE(load_run(id).unread);
    ASSERT_EQ(outcome(update_agent_run_attention(*services_, {{id}, true}, DocumentForm::whole)), "ok");
    EXPECT_TRUE(load_run(id).unread);
}

TEST_F(RunCommandsTest, WaitingForARunIsWokenByItsMonitor)
{
    add_repository_workspace();
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    auto task = create_task(task_request({AgentKind::claude}));
    const auto id = task.runs[0].id;
    // The wait below blocks this thread, so the agent has to be told to finish from another one.
    std::thread finisher([&] {
        // Waits for the question, so that the answer is typed when the agent is ready to read it.
        wait_for_output(id, "question");
        (void)services_->terminals().write_terminal_input(id, "done\r\n");
    });
    auto finished = wait_for_agent_run(*services_, id);
    // The thread is joined before any assertion. A failed `ASSERT` returns from the test, and
    // destroying a thread that is still joinable ends the whole process.
    finisher.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, AgentRunStatus::completed);

    // A hibernated run does not count as finished, so waiting for it can only end by its time
    // limit of 300 milliseconds.
    ASSERT_TRUE(*mark_agent_run_hibernated(database(), id));
    auto waited = wait_for_agent_run(*services_, id, 300ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), AgentRunWaitError::TimedOut);
    // No time limit is given here, so an unknown run has to be reported at once instead of being
    // waited for.
    auto missing = wait_for_agent_run(*services_, "7d1b2f7e-5c64-4a57-9d7b-2f1f0f7b4a11");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), AgentRunWaitError::RunMissing);
}

TEST_F(RunCommandsTest, ARunBusyWithOneCommandRefusesAnotherThatTouchesItsWorktree)
{
    add_repository_workspace();
    auto task = create_task(task_request({AgentKind::claude}));
    const auto id = task.runs[0].id;
    ASSERT_TRUE(wait_for_status(id, AgentRunStatus::completed));
    {
        // Another command is deleting the run's files.
        ASSERT_TRUE(services_->monitors().claim(id));
        // Takes over the claim made above and gives it back at the end of the block. That is why
        // the same clean-up succeeds afterwards.
        RunClaim busy(services_->monitors(), id);
        EXPECT_EQ(outcome(reply_agent_run(*services_, {id, "more", std::nullopt}, DocumentForm::whole)),
                  "INVALID_STATE");
        EXPECT_EQ(outcome(cleanup_agent_run(*services_, {id}, DocumentForm::whole)), "INVALID_STATE");
        // A refused command must leave the run as it was, without a half-made change of status.
        EXPECT_EQ(load_run(id).status, AgentRunStatus::completed);
    }
    EXPECT_EQ(outcome(cleanup_agent_run(*services_, {id}, DocumentForm::whole)), "ok");
}

TEST_F(RunCommandsTest, RemovingARunningTaskStopsItsAgentsAndLeavesNothingBehind)
{
    add_repository_workspace();
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    auto task = create_task(task_request({AgentKind::claude, AgentKind::opencode}));
    ASSERT_EQ(task.runs.size(), 2u);
    for (const auto& run : task.runs)
        ASSERT_TRUE(wait_for_output(run.id, "question"));
    // An OpenCode run has a folder of its own outside its worktree. Its presence is checked first
    // so that its absence after the removal means something.
    EXPECT_TRUE(fs::is_directory(data() / "opencode-runs" / task.runs[1].id));

    ASSERT_EQ(outcome(remove_task(*services_, {task.id}, DocumentForm::whole)), "ok");
    for (const auto& run : task.runs) {
        // The ids come from the task as it was created, since the records are gone by now.
        EXPECT_TRUE(process_gone(*run.pid));
        EXPECT_FALSE(fs::exists(run.worktree_path));
    }
    EXPECT_FALSE(fs::exists(data() / "opencode-runs" / task.runs[1].id));
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM agent_runs"), "0");
    EXPECT_EQ(lines_of(git_text({"branch", "--list"})), (std::vector<std::string>{"* main"}));
}

// A quit stops the run monitors, then ends the terminals, while a command
// may still be starting runs: those it cuts off end as every run it cuts off
// ends, in its words, with their worktrees kept, never as a failed start.
TEST_F(RunCommandsTest, ARunStartedWhileTheApplicationQuitsEndsInTheQuitsWords)
{
    add_repository_workspace();
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    // The order is that of a real quit: monitors first, then terminals. The task is created only
    // after both, which stands for a command that was still at work when the quit began.
    services_->monitors().stop_all();
    state_->terminal_registry().shutdown_all_terminals();

    auto reply = create_agent_task(*services_, task_request({AgentKind::claude, AgentKind::codex}), true,
                                   DocumentForm::whole);
    EXPECT_EQ(outcome(reply), "PROCESS_FAILED");
    auto task = newest_task();
    EXPECT_EQ(task.status, TaskStatus::failed);
    ASSERT_EQ(task.runs.size(), 2u);
    for (const auto& run : task.runs) {
        EXPECT_EQ(run.status, AgentRunStatus::failed);
        // Neither a process id nor an exit code may remain: the agent was cut off and did not
        // finish by itself.
        EXPECT_FALSE(run.pid);
        EXPECT_FALSE(run.exit_code);
        EXPECT_TRUE(run.unread);
        // The output must not contain the words of a failed start, which would blame the agent for
        // what the quit did.
        EXPECT_TRUE(std::none_of(run.output.begin(), run.output.end(), [](const auto& line) {
            return line.text.find("could not start") != std::string::npos;
        }));
        // The last event is the one a reader sees as the reason, so it has to be the quit's
        // message for both runs.
        EXPECT_EQ(query_value(database(), "SELECT text FROM agent_run_events WHERE run_id = '" + run.id +
                                              "' ORDER BY sequence DESC LIMIT 1"),
                  "The application stopped before this run completed.");
        // An agent that had started is stopped again.
        EXPECT_TRUE(wait_until([&] {
            // An ended terminal may already have been dropped from the registry, so a missing
            // snapshot counts as stopped too.
            auto terminal = state_->terminal_registry().get_terminal_snapshot(run.id);
            return !terminal || terminal->status == TerminalStatus::exited;
        }));
    }
    // The first run's agent had started in its worktree, which stays.
    EXPECT_TRUE(fs::is_directory(task.runs[0].worktree_path));
}

// A launch that fails before its run records anything, while the
// application quits, leaves none of its task's runs queued.
TEST_F(RunCommandsTest, ATaskWhoseFirstStartFailsWhileTheApplicationQuitsLeavesNoRunQueued)
{
    add_repository_workspace();
    services_->monitors().stop_all();
    // No worktree can be made where a file stands.
    write_file(data() / "worktrees", "in the way\n");

    // Only the monitors are stopped this time. The start fails earlier than in the test above, at
    // the worktree, before an agent exists.
    auto reply = create_agent_task(*services_, task_request({AgentKind::claude, AgentKind::codex}), true,
                                   DocumentForm::whole);
    EXPECT_EQ(outcome(reply), "WORKTREE_FAILED");
    auto task = newest_task();
    EXPECT_EQ(task.status, TaskStatus::failed);
    // Both runs are checked although the first start already failed: the second, still waiting its
    // turn, must not be left queued with nobody to start it.
    for (const auto& run : task.runs) {
        EXPECT_EQ(run.status, AgentRunStatus::failed);
        EXPECT_EQ(query_value(database(), "SELECT text FROM agent_run_events WHERE run_id = '" + run.id +
                                              "' ORDER BY sequence DESC LIMIT 1"),
                  "The application stopped before this run completed.");
    }
}

TEST_F(RunCommandsTest, EnabledSkillsReachThePromptAndEveryChosenSkillIsBound)
{
    add_repository_workspace();
    // The rows are written directly: two enabled skills with one version each, and a disabled one
    // without a version. Slugs and names differ in case, which shows below that the prompt carries
    // the slug.
    sql("INSERT INTO skills (id, slug, name, current_version_id, enabled, created_at, updated_at) VALUES "
        "('s1', 'zeta', 'Zeta', 'v1', 1, 't', 't'), ('s2', 'alpha', 'alpha', 'v2', 1, 't', 't'), "
        "('s3', 'off', 'Off', NULL, 0, 't', 't');"
        "INSERT INTO skill_versions (id, skill_id, version, content_digest, skill_markdown, created_at) VALUES "
        "('v1', 's1', 3, 'd', 'Zeta rules', 't'), ('v2', 's2', 1, 'd', 'Alpha rules', 't');");
    auto request = task_request({AgentKind::claude});
    // The disabled skill is placed between the others, and the order is not alphabetical. That way
    // the prompt and the bindings can be seen to treat both differently.
    request.skill_ids = {"s1", "s3", "s2"};
    auto task = create_task(request);
    // The stored prompt stays as the user wrote it. The skill texts are added only to what the
    // agent receives.
    EXPECT_EQ(task.prompt, "Fix the failing test");
    auto prompt = recorded_arguments(task.runs[0].id);
    auto sent = std::find_if(prompt.begin(), prompt.end(),
                             [](const auto& a) { return a.starts_with("Fix the failing test"); });
    ASSERT_NE(sent, prompt.end());
    // The prompt lists `alpha` before `zeta` although they were chosen the other way round, and
    // leaves out the disabled skill. The version is the skill's own number, 3 for `zeta`, and not
    // the id of the version row.
    EXPECT_EQ(*sent, "Fix the failing test\n\n<quillmarrow-skill name=\"alpha\" version=\"1\">\nAlpha rules\n"
                     "</quillmarrow-skill>\n\n<quillmarrow-skill name=\"zeta\" version=\"3\">\nZeta rules\n"
                     "</quillmarrow-skill>");
    // The bindings record the choice itself: all three skills in the order requested, including
    // the disabled one that the prompt leaves out.
    EXPECT_EQ(query_value(database(), "SELECT group_concat(capability_id, ',') FROM capability_bindings WHERE "
                                      "target_kind = 'task' AND target_id = '" +
                                          task.id + "'"),
              "s1,s3,s2");
}

}  // namespace
}  // namespace qm::testing
