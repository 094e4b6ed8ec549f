/*
 * Drives real shell programs through a TerminalRegistry to check what input does to a terminal:
 * what is accepted, what marks it as used, what names it, and how the child sees a resize. The
 * later tests go the other way and check how output changes status, name and session id. Each test
 * owns its registry and starts its terminals before writing. Where a result depends on the child's
 * progress, the test first waits for a word the script prints, since the child runs on its own
 * time.
 */
#include "terminals/terminal_fixture.h"

#include "common/command_error.h"
#include "terminals/terminal_errors.h"

namespace qm {
namespace {

using namespace qm::testing;

// Goes into the middle field of the Codex title below and must come back unchanged as
// agent_session_id.
const std::string INPUT_SESSION = "0195f0e2-7b1c-4a5e-9d3f-2c8b6a4e1f00";

TerminalLaunchRequest agent_launch(std::string kind, std::string name, std::string script)
{
    // Only kind and name differ from a plain shell launch. The program is still /bin/sh, so the
    // agent tests need no agent installed.
    auto launch = shell_launch(std::move(script));
    launch.kind = std::move(kind);
    launch.name = std::move(name);
    return launch;
}

TEST(TerminalInput, SizeLimitAndEndedTerminals)
{
    TerminalRegistry registry;
    auto launch = shell_launch("stty -echo; exec cat > /dev/null");
    ASSERT_TRUE(registry.start_terminal(launch));
    auto written = registry.write_terminal_input(launch.terminal_id, std::string(MAX_INPUT_BYTES, 'a'));
    ASSERT_TRUE(written);
    EXPECT_TRUE(*written);
    // One byte over the limit refuses the whole write with an error. Had any of it been taken, the
    // visible text plus "\r" would have set has_user_input, which is what the snapshot check rules
    // out.
    auto oversized = registry.write_terminal_input(launch.terminal_id, std::string(MAX_INPUT_BYTES, 'a') + "\r");
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error(), INVALID_TERMINAL_REQUEST);
    EXPECT_FALSE(registry.get_terminal_snapshot(launch.terminal_id)->has_user_input) << "nothing was recorded";

    auto unknown = registry.write_terminal_input(random_id(), "x");
    ASSERT_TRUE(unknown);
    // A missing or ended terminal is a successful call that returns false; errors are kept for bad
    // requests and failed operations. Test the result first, then its value.
    EXPECT_FALSE(*unknown);
    ASSERT_TRUE(registry.stop_terminal(launch.terminal_id));
    auto ended = registry.write_terminal_input(launch.terminal_id, "x\r");
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
}

TEST(TerminalInput, SubmittedVisibleTextCountsAsUserInput)
{
    TerminalRegistry registry;
    auto typed = shell_launch("exec cat");
    auto bare = shell_launch("exec cat");
    ASSERT_TRUE(registry.start_terminal(typed));
    ASSERT_TRUE(registry.start_terminal(bare));

    ASSERT_TRUE(registry.write_terminal_input(typed.terminal_id, "hello"));
    // Text alone isn't a submission. The "\r" comes in a write of its own, so the registry has to
    // remember across writes that visible text is pending.
    EXPECT_FALSE(registry.get_terminal_snapshot(typed.terminal_id)->has_user_input);
    ASSERT_TRUE(registry.write_terminal_input(typed.terminal_id, "\r"));
    EXPECT_TRUE(registry.get_terminal_snapshot(typed.terminal_id)->has_user_input);

    // Up and Return submit something, but the arrow's escape sequence has no visible text, so the
    // flag stays off.
    ASSERT_TRUE(registry.write_terminal_input(bare.terminal_id, "\x1b[A\r"));
    auto snapshot = registry.get_terminal_snapshot(bare.terminal_id);
    EXPECT_FALSE(snapshot->has_user_input);
    EXPECT_EQ(snapshot->status, TerminalStatus::running);
    registry.shutdown_all_terminals();
}

TEST(TerminalInput, FirstRequestNamesAnAgentTerminalOnce)
{
    TerminalRegistry registry;
    auto automatic = agent_launch("claude", "Claude Code", "exec cat");
    auto chosen = agent_launch("claude", "Claude Code", "exec cat");
    chosen.name_is_custom = true;
    ASSERT_TRUE(registry.start_terminal(automatic));
    ASSERT_TRUE(registry.start_terminal(chosen));
    // The same three lines go to both terminals: "/help" gives no title, the second line names the
    // automatic one, and the third must not rename it. The terminal with name_is_custom set keeps
    // "Claude Code" throughout.
    for (const auto* launch : {&automatic, &chosen}) {
        ASSERT_TRUE(registry.write_terminal_input(launch->terminal_id, "/help\r"));
        ASSERT_TRUE(registry.write_terminal_input(launch->terminal_id, "Please fix the login form\r"));
        ASSERT_TRUE(registry.write_terminal_input(launch->terminal_id, "and then the tests\r"));
    }
    EXPECT_EQ(registry.get_terminal_snapshot(automatic.terminal_id)->name, "fix the login form");
    EXPECT_EQ(registry.get_terminal_snapshot(chosen.terminal_id)->name, "Claude Code");
    registry.shutdown_all_terminals();
}

TEST(TerminalInput, ResizeReachesTheChild)
{
    TerminalRegistry registry;
    // `read line` holds `stty size` back until the "\r" below, so the size is printed after the
    // resize. stty prints rows first, hence "40 100" for 100 columns by 40 rows.
    auto launch = shell_launch("read line; stty size; exec sleep 60");
    ASSERT_TRUE(registry.start_terminal(launch));
    ASSERT_TRUE(registry.resize_terminal(launch.terminal_id, 100, 40));
    ASSERT_TRUE(registry.write_terminal_input(launch.terminal_id, "\r"));
    EXPECT_TRUE(wait_for_text(registry, launch.terminal_id, "40 100").satisfied);
    EXPECT_EQ(registry.terminal_size(launch.terminal_id), (std::pair<std::uint16_t, std::uint16_t>{100, 40}));

    // Each pair breaks one bound and keeps the other value valid. Together with the accepted 2 by
    // 200 below, they pin the least width at 2 and the greatest height at 200.
    const std::pair<std::uint16_t, std::uint16_t> refused[] = {{1, 30}, {501, 30}, {80, 0}, {80, 201}};
    for (auto [cols, rows] : refused) {
        auto resized = registry.resize_terminal(launch.terminal_id, cols, rows);
        ASSERT_FALSE(resized);
        EXPECT_EQ(resized.error(), INVALID_TERMINAL_REQUEST);
    }
    EXPECT_TRUE(registry.resize_terminal(launch.terminal_id, 2, 200));
    // Unlike a write, a resize of an unknown terminal is an error.
    auto unknown = registry.resize_terminal(random_id(), 80, 24);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), TERMINAL_NOT_FOUND);
    registry.shutdown_all_terminals();
}

TEST(TerminalInput, AChildThatDoesNotReadNeverBlocksWrites)
{
    TerminalRegistry registry;
    // Raw mode: a full input buffer holds the writer back instead of
    // discarding, as canonical mode may.
    auto launch = shell_launch("stty raw -echo; echo ready; exec sleep 60");
    ASSERT_TRUE(registry.start_terminal(launch));
    // "ready" is printed after stty, so raw mode is in force before the first block is written.
    ASSERT_TRUE(wait_for_text(registry, launch.terminal_id, "ready").satisfied);
    std::string block(MAX_INPUT_BYTES, 'z');
    // Far beyond what the terminal buffers; each call returns at once, and
    // reads go on meanwhile.
    for (int i = 0; i < 32; ++i) {
        auto written = registry.write_terminal_input(launch.terminal_id, block);
        ASSERT_TRUE(written) << i;
        EXPECT_TRUE(*written);
    }
    EXPECT_LT(registry.read_terminal_output(launch.terminal_id, std::nullopt, 0).status, TerminalStatus::exited);
    // Starts as true so that the loop is entered. `last` as a condition tests for success, not for
    // the bool inside, so the loop ends at the first refused block or after 64 more.
    Result<bool, CommandError> last = true;
    for (int i = 0; i < 64 && last; ++i)
        last = registry.write_terminal_input(launch.terminal_id, block);
    ASSERT_FALSE(last) << "the backlog is bounded";
    EXPECT_EQ(last.error(), TERMINAL_OPERATION_FAILED);
    registry.shutdown_all_terminals();
}

TEST(TerminalOutputScan, WaitingForInputThenRunningAgain)
{
    TerminalRegistry registry;
    auto launch = shell_launch("printf 'Allow this command? '; read answer; echo got-$answer; exec sleep 60");
    ASSERT_TRUE(registry.start_terminal(launch));
    auto waiting = follow_output(registry, launch.terminal_id, [](auto&, const TerminalOutputRead& read) {
        return read.status == TerminalStatus::waiting_input;
    });
    ASSERT_TRUE(waiting.satisfied);
    ASSERT_TRUE(registry.write_terminal_input(launch.terminal_id, "yes\r"));
    auto running = follow_output(
        registry, launch.terminal_id,
        [](const std::string& output, const TerminalOutputRead& read) {
            // The terminal echoes the typed "yes" itself, so only "got-yes" proves that the script
            // read the answer. The old prompt is still in the retained output and must not bring
            // waiting_input back.
            return output.find("got-yes") != std::string::npos && read.status == TerminalStatus::running;
        },
        waiting.last.offset);
    EXPECT_TRUE(running.satisfied) << "the scan starts at the input mark";
    registry.shutdown_all_terminals();
}

TEST(TerminalOutputScan, CodexTitleThroughThePseudoTerminal)
{
    TerminalRegistry registry;
    // The doubled backslashes leave \033 and \007 for the shell's printf, which emits the escape
    // and bell bytes around the title. Its fields are split by " | ": the word codex, the session
    // id, then the name.
    const std::string title = "printf '\\033]0;codex | " + INPUT_SESSION + " | Fix the login form\\007'; ";
    // These two launches differ only in name: "Codex" gives way to the title, while "My Codex" is
    // kept without name_is_custom being set here.
    auto automatic = agent_launch("codex", "Codex", title + "echo done; exec sleep 60");
    auto chosen = agent_launch("codex", "My Codex", title + "echo done; exec sleep 60");
    // The exit mark comes in a later chunk than the title: one pending
    // change is applied per chunk.
    auto exits = agent_launch("codex", "Codex",
                              title + "echo done; read line; printf '\\033]133;quillmarrow-codex-exit\\007'; "
                                      "echo marked; exec sleep 60");
    for (const auto* launch : {&automatic, &chosen, &exits}) {
        ASSERT_TRUE(registry.start_terminal(*launch));
        ASSERT_TRUE(wait_for_text(registry, launch->terminal_id, "done").satisfied);
    }
    // Must be checked before the "\r" below, which releases `read line` and lets the script print
    // the exit mark that clears the id.
    EXPECT_EQ(registry.get_terminal_snapshot(exits.terminal_id)->agent_session_id, INPUT_SESSION);
    ASSERT_TRUE(registry.write_terminal_input(exits.terminal_id, "\r"));
    ASSERT_TRUE(wait_for_text(registry, exits.terminal_id, "marked").satisfied);
    auto named = registry.get_terminal_snapshot(automatic.terminal_id);
    EXPECT_EQ(named->name, "Fix the login form");
    EXPECT_EQ(named->agent_session_id, INPUT_SESSION);
    // Nothing has been typed into this terminal yet, so the flag comes from the title alone.
    EXPECT_TRUE(named->has_user_input);
    auto kept = registry.get_terminal_snapshot(chosen.terminal_id);
    EXPECT_EQ(kept->name, "My Codex");
    EXPECT_EQ(kept->agent_session_id, INPUT_SESSION);
    auto cleared = registry.get_terminal_snapshot(exits.terminal_id);
    EXPECT_FALSE(cleared->agent_session_id);
    EXPECT_TRUE(cleared->has_user_input) << "the exit mark leaves the input flag";

    // A title renamed the terminal, so typing no longer does.
    ASSERT_TRUE(registry.write_terminal_input(automatic.terminal_id, "write more tests\r"));
    EXPECT_EQ(registry.get_terminal_snapshot(automatic.terminal_id)->name, "Fix the login form");
    registry.shutdown_all_terminals();
}

}  // namespace
}  // namespace qm
