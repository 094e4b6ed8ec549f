/*
 * Starts real shell programs through a TerminalRegistry and checks what can be seen from outside:
 * the start result, the snapshots, the process ids and the output. A test adjusts a launch
 * request, starts it and waits for an exit or a piece of text before it asserts, because output
 * and exit status arrive at the program's own pace. Each test has its own registry, so entry
 * counts do not carry over. Programs end in a long sleep where a test needs them alive until it
 * stops them.
 */
#include "terminals/terminal_fixture.h"

#include "common/command_error.h"
#include "support/wait.h"
#include "terminals/terminal_entry.h"
#include "terminals/terminal_errors.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace qm {
namespace {

using namespace qm::testing;

TEST(TerminalStart, FullOutputIsReadableAfterAQuickExit)
{
    TerminalRegistry registry;
    // The program writes 100,000 x characters and then END, 100,003 bytes, which is more than the
    // registry keeps. The checks below therefore expect exactly the retained limit, with the
    // oldest bytes dropped.
    auto launch = shell_launch("head -c 100000 /dev/zero | tr '\\0' x; printf END; exit 7");
    auto started = registry.start_terminal(launch);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->pid);
    EXPECT_EQ(started->name, "Bash");
    auto followed = wait_for_exit(registry, launch.terminal_id);
    ASSERT_TRUE(followed.satisfied);
    auto snapshot = registry.get_terminal_snapshot(launch.terminal_id);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->output.ends_with("END")) << "exited only after the output was drained";
    EXPECT_EQ(snapshot->output.size(), RETAINED_OUTPUT_BYTES);
    EXPECT_EQ(snapshot->exit_code, 7);
    EXPECT_FALSE(snapshot->pid);
}

TEST(TerminalStart, InvalidRequestsAreRefused)
{
    TerminalRegistry registry;
    using Edit = std::function<void(TerminalLaunchRequest&)>;
    // Each edit spoils one field of an otherwise valid request, so a refusal can be put down to
    // that field. Several cases lie one step beyond a limit that the edge request below uses
    // itself, such as 1 column against 2 and 201 rows against 200.
    const std::pair<const char*, Edit> cases[] = {
        {"cols 1", [](auto& r) { r.cols = 1; }},
        {"cols 501", [](auto& r) { r.cols = 501; }},
        {"rows 0", [](auto& r) { r.rows = 0; }},
        {"rows 201", [](auto& r) { r.rows = 201; }},
        {"key 161", [](auto& r) { r.workspace_key = std::string(161, 'k'); }},
        {"blank key", [](auto& r) { r.workspace_key = " \t"; }},
        {"name 121", [](auto& r) { r.name = std::string(121, 'n'); }},
        {"kind 33", [](auto& r) { r.kind = std::string(33, 'k'); }},
        {"terminal id", [](auto& r) { r.terminal_id = "not-a-uuid"; }},
        {"tab id", [](auto& r) { r.tab_id = ""; }},
        {"129 arguments", [](auto& r) { r.arguments.assign(129, "a"); }},
        {"argument 20001", [](auto& r) { r.arguments.push_back(std::string(20'001, 'a')); }},
        {"arguments 30721",
         [](auto& r) {
             // With one terminator each, the two long arguments take 2 x 15,360 = 30,720 bytes and
             // fill the limit alone. Without terminators all three would come to 30,718 + 2 =
             // 30,720 and pass, so this case also shows that terminators count.
             r.arguments.assign(2, std::string(15'359, 'a'));
             r.arguments.push_back("ab");
         }},
        {"argument NUL", [](auto& r) { r.arguments.push_back(std::string("a\0b", 3)); }},
        {"257 variables",
         [](auto& r) {
             for (int i = 0; i < 257; ++i)
                 r.environment["V" + std::to_string(i)] = "x";
         }},
        {"name with =", [](auto& r) { r.environment["A=B"] = "x"; }},
        {"relative directory", [](auto& r) { r.working_directory = "tmp"; }},
        {"missing directory", [](auto& r) { r.working_directory = "/nonexistent-qm-dir"; }},
        {"permission", [](auto& r) { r.permission_mode = "auto"; }},
        {"session id", [](auto& r) { r.agent_session_id = "has space"; }},
        {"effort 33", [](auto& r) { r.effort = std::string(33, 'e'); }},
        {"effort chars", [](auto& r) { r.effort = "hi gh"; }},
        {"model space", [](auto& r) { r.model = "gpt 5"; }},
        {"program line break", [](auto& r) { r.program = "/bin/sh\n"; }},
    };
    // One registry serves every case, so an entry left behind by a refused request would show up
    // in the count at the end.
    for (const auto& [label, edit] : cases) {
        auto launch = shell_launch("exit 0");
        edit(launch);
        auto started = registry.start_terminal(launch);
        ASSERT_FALSE(started) << label;
        EXPECT_EQ(started.error(), INVALID_TERMINAL_REQUEST) << label;
    }
    auto edge = shell_launch("exit 0");
    edge.cols = 2;
    edge.rows = 200;
    // "-c" and "exit 0" take 3 and 7 bytes with their terminators.
    edge.arguments.push_back(std::string(20'000, 'a'));
    // This fills the rest of the limit: 30,720 - 3 - 7 - 20,001 - 1 gives 10,708 characters, or
    // 10,709 bytes with the terminator, for a total of exactly 30,720.
    edge.arguments.push_back(std::string(30'720 - 3 - 7 - 20'001 - 1, 'b'));
    EXPECT_TRUE(registry.start_terminal(edge)) << "limits themselves are accepted";
    EXPECT_TRUE(registry.snapshot_all_terminals().size() == 1);
}

TEST(TerminalStart, MissingProgramLeavesNoEntry)
{
    TerminalRegistry registry;
    auto launch = shell_launch("");
    // The request is well formed and fails when the program is to be run, so the error differs
    // from the one for invalid requests.
    launch.program = "qm-no-such-program";
    auto started = registry.start_terminal(launch);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), TERMINAL_OPERATION_FAILED);
    EXPECT_TRUE(registry.snapshot_all_terminals().empty());
}

TEST(TerminalStart, ReusingAnIdEndsTheOldSession)
{
    TerminalRegistry registry;
    auto first = shell_launch("echo first-session; exec sleep 60");
    auto started = registry.start_terminal(first);
    ASSERT_TRUE(started);
    // The old session must have printed its text before it is replaced; otherwise finding no trace
    // of it later would prove nothing.
    ASSERT_TRUE(wait_for_text(registry, first.terminal_id, "first-session").satisfied);

    auto second = shell_launch("echo second-session; exec sleep 60");
    second.terminal_id = first.terminal_id;
    second.initial_output = "saved screen\r\n";
    ASSERT_TRUE(registry.start_terminal(second));
    auto followed = wait_for_text(registry, first.terminal_id, "second-session");
    ASSERT_TRUE(followed.satisfied);
    EXPECT_TRUE(followed.output.starts_with("saved screen\r\n"));
    EXPECT_EQ(followed.output.find("first-session"), std::string::npos);
    EXPECT_TRUE(process_ends(*started->pid));
    registry.shutdown_all_terminals();
}

TEST(TerminalStart, LongInitialOutputIsCutAndNotScanned)
{
    TerminalRegistry registry;
    auto launch = shell_launch("echo ready; exec sleep 60");
    // The question stands ten characters before the end of 90,029, so cutting away the oldest
    // bytes leaves it in the retained text. If the initial output were scanned, it would be found
    // and the status would not stay running.
    launch.initial_output = std::string(90'000, '.') + "Allow this command?" + std::string(10, '.');
    ASSERT_TRUE(registry.start_terminal(launch));
    auto followed = wait_for_text(registry, launch.terminal_id, "ready");
    ASSERT_TRUE(followed.satisfied);
    EXPECT_EQ(followed.last.status, TerminalStatus::running) << "prompt detection starts after the initial output";
    auto snapshot = registry.get_terminal_snapshot(launch.terminal_id);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->output.size(), RETAINED_OUTPUT_BYTES);
    EXPECT_TRUE(snapshot->output.ends_with("ready\r\n"));
    registry.shutdown_all_terminals();
}

TEST(TerminalStart, FilesWrittenForTheProgramAreLetGoWhenItEnds)
{
    TerminalRegistry registry;
    auto launch = shell_launch("echo waiting; read line; exit 0");
    auto released = std::make_shared<std::atomic<bool>>(false);
    launch.file_guard = std::shared_ptr<int>(new int(0), [released](int* value) {
        delete value;
        released->store(true);
    });
    ASSERT_TRUE(registry.start_terminal(launch));
    // Once the test drops its own reference, the deleter runs when the last copy held for the
    // session goes. Without this reset the flag could not change while the test polls it.
    launch.file_guard.reset();
    ASSERT_TRUE(wait_for_text(registry, launch.terminal_id, "waiting").satisfied);
    EXPECT_FALSE(released->load()) << "the session holds the guard while the program runs";
    ASSERT_TRUE(registry.write_terminal_input(launch.terminal_id, "go\n"));
    ASSERT_TRUE(wait_for_exit(registry, launch.terminal_id).satisfied);
    // The waiter lets go right after the program's group is gone; the exited
    // entry itself stays readable.
    for (int i = 0; i < 1000 && !released->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(released->load());
    EXPECT_TRUE(registry.get_terminal_snapshot(launch.terminal_id));
}

TEST(TerminalStart, WhatTheShellLeftInItsGroupDiesWithIt)
{
    TerminalRegistry registry;
    // A shell without job control leaves its background sleep in its own process group, and $! is
    // that sleep's pid. The shell exits at once, so the sleep would run on for a minute if nothing
    // ended the group.
    auto launch = shell_launch("sleep 60 & echo child=$!; exit 0");
    ASSERT_TRUE(registry.start_terminal(launch));
    auto followed = wait_for_exit(registry, launch.terminal_id);
    ASSERT_TRUE(followed.satisfied);
    auto child = number_after(followed.output, "child=");
    ASSERT_NE(child, 0u);
    EXPECT_TRUE(process_ends(child));
    EXPECT_EQ(followed.last.exit_code, 0);
}

TEST(TerminalStop, WorkspaceTerminalStaysReadableGlobalGoes)
{
    TerminalRegistry registry;
    auto workspace = shell_launch("echo visible; exec sleep 60");
    auto global = shell_launch("exec sleep 60", std::string(GLOBAL_TERMINAL_KEY));
    auto started = registry.start_terminal(workspace);
    ASSERT_TRUE(started);
    ASSERT_TRUE(registry.start_terminal(global));
    ASSERT_TRUE(wait_for_text(registry, workspace.terminal_id, "visible").satisfied);

    // A stopped workspace terminal keeps its entry and output, but has neither pid nor exit code:
    // the program was ended and did not return a code itself.
    ASSERT_TRUE(registry.stop_terminal(workspace.terminal_id));
    auto stopped = registry.get_terminal_snapshot(workspace.terminal_id);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, TerminalStatus::exited);
    EXPECT_FALSE(stopped->pid);
    EXPECT_FALSE(stopped->exit_code);
    EXPECT_NE(stopped->output.find("visible"), std::string::npos);
    EXPECT_TRUE(process_ends(*started->pid));

    ASSERT_TRUE(registry.stop_terminal(global.terminal_id));
    EXPECT_FALSE(registry.get_terminal_snapshot(global.terminal_id));
    auto unknown = registry.stop_terminal(random_id());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), TERMINAL_NOT_FOUND);
}

TEST(TerminalStop, AStoppedEntryNeverReplacesANewerTerminal)
{
    TerminalRegistry registry;
    auto launch = shell_launch("exec sleep 60");
    ASSERT_TRUE(registry.start_terminal(launch));
    auto live = registry.terminal_instance_id(launch.terminal_id);
    ASSERT_TRUE(live);

    // The entry a stop took out before this terminal was started.
    auto stale = std::make_unique<detail::TerminalEntry>();
    // The stale entry has the same terminal id but an instance id of its own. Reinserting it must
    // fail while the id is taken, and the live instance and its status must stay as they were.
    stale->launch = launch;
    stale->instance_id = random_id();
    stale->status = TerminalStatus::exited;
    EXPECT_FALSE(detail::reinsert_stopped_entry(registry.core(), launch.terminal_id, std::move(stale)));
    EXPECT_EQ(registry.terminal_instance_id(launch.terminal_id), live);
    EXPECT_NE(registry.get_terminal_snapshot(launch.terminal_id)->status, TerminalStatus::exited);
    registry.shutdown_all_terminals();
}

TEST(TerminalStop, EndingIsBoundedWhenAnotherSessionHoldsTheTerminal)
{
    TerminalRegistry registry;
    // A process in a session of its own keeps the terminal open; no job
    // reaches it.
    auto launch = shell_launch("setsid sh -c 'echo escaped=$$; exec sleep 60' & sleep 60");
    ASSERT_TRUE(registry.start_terminal(launch));
    auto followed = wait_for_text(registry, launch.terminal_id, "escaped=");
    ASSERT_TRUE(followed.satisfied);
    auto escaped = number_after(followed.output, "escaped=");
    // A pid of 0 given to kill addresses the caller's own process group, so a missing number must
    // end the test before the SIGKILL below.
    ASSERT_NE(escaped, 0u);
    // The stop has to return although the escaped process still holds the terminal open, so it
    // cannot depend on the output reaching its end.
    ASSERT_TRUE(registry.stop_terminal(launch.terminal_id));
    EXPECT_EQ(registry.get_terminal_snapshot(launch.terminal_id)->status, TerminalStatus::exited);
    ::kill(static_cast<pid_t>(escaped), SIGKILL);
}

TEST(TerminalRegistry, RunningIdsAndDesktopOutput)
{
    TerminalRegistry registry;
    auto a = shell_launch("exec sleep 60", "workspace-b");
    auto b = shell_launch("exec sleep 60", "workspace-b");
    auto ended = shell_launch("exit 0", "workspace-c");
    auto global = shell_launch("exec sleep 60", std::string(GLOBAL_TERMINAL_KEY));
    // The output is 20,000 r characters and one two-byte UTF-8 character, octal 303 251 or hex C3
    // A9. At 20,002 bytes it exceeds the desktop limit and ends in a character that must stay
    // whole.
    auto run = shell_launch("head -c 20000 /dev/zero | tr '\\0' r; printf '\\303\\251'; exec sleep 60",
                            "agent-run:run-1");
    auto work = shell_launch("echo some output; exec sleep 60", "workspace-a");
    for (const auto* launch : {&a, &b, &ended, &global, &run, &work})
        ASSERT_TRUE(registry.start_terminal(*launch));
    ASSERT_TRUE(wait_for_exit(registry, ended.terminal_id).satisfied);
    ASSERT_TRUE(wait_for_text(registry, run.terminal_id, "\xC3\xA9").satisfied);
    ASSERT_TRUE(wait_for_text(registry, work.terminal_id, "some output").satisfied);

    // Two running terminals share workspace-b, yet it appears once, and the list is sorted. The
    // ended terminal, the global one and the agent run add no id.
    EXPECT_EQ(registry.running_terminal_workspace_ids(), (std::vector<std::string>{"workspace-a", "workspace-b"}));
    for (const auto& snapshot : registry.snapshot_terminals_for_desktop()) {
        if (snapshot.id == run.terminal_id) {
            EXPECT_LE(snapshot.output.size(), DESKTOP_OUTPUT_BYTES);
            // A cut that lands inside a UTF-8 character has at most three continuation bytes to
            // skip, so the result may be up to three bytes below the limit.
            EXPECT_GE(snapshot.output.size(), DESKTOP_OUTPUT_BYTES - 3);
            EXPECT_TRUE(snapshot.output.ends_with("\xC3\xA9"));
        } else {
            EXPECT_TRUE(snapshot.output.empty()) << snapshot.workspace_id;
        }
    }
    auto all = registry.snapshot_all_terminals();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& x, auto& y) { return x.id < y.id; }));

    std::vector<std::string> saved;
    registry.close_workspace_terminals(
        "workspace-b", [&](const TerminalSnapshot& s) { saved.push_back(s.id); }, nullptr);
    // Both terminals of workspace-b are handed to the callback and their entries go, so 6 - 2
    // leaves 4, the ended one among them.
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_EQ(registry.running_terminal_workspace_ids(), (std::vector<std::string>{"workspace-a"}));
    EXPECT_EQ(registry.snapshot_all_terminals().size(), 4u);
}

TEST(TerminalRegistry, ShutdownLeavesNothingRunning)
{
    TerminalRegistry registry;
    std::vector<std::uint32_t> pids;
    for (int i = 0; i < 3; ++i) {
        auto started = registry.start_terminal(shell_launch("sleep 60 & exec sleep 60"));
        ASSERT_TRUE(started);
        // The pids are collected here because the registry has no entries left to ask after the
        // shutdown.
        pids.push_back(*started->pid);
    }
    registry.shutdown_all_terminals();
    EXPECT_TRUE(registry.snapshot_all_terminals().empty());
    for (auto pid : pids)
        EXPECT_TRUE(process_ends(pid));
}

TEST(TerminalRegistry, ClosingWaitsForAPendingDiscovery)
{
    TerminalRegistry registry;
    auto launch = shell_launch("exec sleep 60");
    ASSERT_TRUE(registry.start_terminal(launch));
    auto discovery = registry.register_session_discovery(launch.terminal_id, "codex", "/");

    std::atomic<bool> discarded{false};
    std::thread closer([&] {
        registry.discard_terminal(launch.terminal_id);
        discarded = true;
    });
    // A waiter count above zero shows that the other thread has reached the wait inside the
    // discard. Checking the flag earlier could pass merely because that thread had not run yet.
    EXPECT_TRUE(testing::wait_until([&] { return discovery->waiting() > 0; }));
    EXPECT_FALSE(discarded) << "the terminal waits for its discovery";
    auto instance = registry.terminal_instance_id(launch.terminal_id);
    ASSERT_TRUE(instance);
    std::vector<TerminalSnapshot> written;
    EXPECT_TRUE(registry.record_discovered_session(launch.terminal_id, *instance, "session-42",
                                                   [&](const TerminalSnapshot& s) { written.push_back(s); }));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].agent_session_id, "session-42");
    EXPECT_FALSE(registry.record_discovered_session(launch.terminal_id, *instance, "other", nullptr))
        << "a known session id stays";
    // This releases the waiting discard, so it has to come before the join.
    discovery->mark_done();
    closer.join();
    EXPECT_TRUE(discarded);
    EXPECT_FALSE(registry.get_terminal_snapshot(launch.terminal_id));

    // The worker itself never waits for its own discovery.
    auto own = registry.register_session_discovery(launch.terminal_id, "codex", "/");
    own->set_worker(std::this_thread::get_id());
    // This thread is marked as the worker, so waiting here would block on work that it has to
    // finish itself. The discovery is still not done afterwards, which rules that out as the
    // reason for returning.
    registry.wait_for_session_discovery(launch.terminal_id);
    EXPECT_FALSE(own->done());
}

}  // namespace
}  // namespace qm
