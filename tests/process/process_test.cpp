/*
 * Runs real shell scripts through run_process and checks the captured output, the exit state and
 * the reasons a run can end early. The tests build a request on a temporary directory, adjust its
 * limits and hand it with a script to run_shell; a failed run carries the same output record
 * inside its error. Tests that leave a grandchild behind have the script write its pid to a file,
 * read it back with read_pid and then poll with process_gone until it has ended.
 */
#include "process/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The script travels as one argument of sh -c, so its quoting is the shell's business alone.
// Without a flag from the caller each run gets a fresh one that nobody raises.
Result<ProcessOutput, ProcessFailure> run_shell(const std::string& script, ProcessRequest request,
                                                const CancelFlag& cancel = new_cancel_flag())
{
    return run_process("/bin/sh", {"-c", script}, request, cancel);
}

ProcessRequest request_in(const TempDir& dir) { return process_request_new(dir.path()); }

// Waits (generously) until `pid` is gone; a killed, reparented process that
// its new parent has not reaped yet counts as gone.
bool process_gone(pid_t pid)
{
    // 500 tries with 20 ms between them give about ten seconds, since a killed process does not
    // vanish at once.
    for (int i = 0; i < 500; ++i) {
        // Signal 0 delivers nothing and only asks whether the pid can be signalled.
        if (::kill(pid, 0) != 0)
            return true;
        auto stat = qm::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and may itself hold spaces or a closing
        // parenthesis, so the last one is searched for. The state letter comes two places later:
        // in "123 (sleep) Z 1" the parenthesis is at index 10 and the Z at 12.
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

pid_t read_pid(const std::filesystem::path& file)
{
    // The shell creates the file before it writes the pid, so an empty or partial text is
    // possible. The final newline shows that echo has finished. After about ten seconds the result
    // is 0, which callers must reject, because kill with pid 0 addresses the caller's own group.
    for (int i = 0; i < 500; ++i) {
        auto text = qm::testing::read_file(file);
        if (!text.empty() && text.back() == '\n')
            return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

TEST(RunProcess, CapturesBothStreamsAndRunsInTheWorkingDirectory)
{
    TempDir dir;
    auto output = run_shell("pwd; echo problem >&2", request_in(dir));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_text, dir.path().string() + "\n");
    EXPECT_EQ(output->stderr_text, "problem\n");
    EXPECT_TRUE(output->exited);
    EXPECT_EQ(output->exit_code, 0);
    EXPECT_FALSE(output->truncated);
}

TEST(RunProcess, ChildLeadsASessionOfItsOwn)
{
    TempDir dir;
    // Fields 1, 5 and 6 of /proc/PID/stat: pid, process group, session.
    auto output = run_shell("cut -d' ' -f1,5,6 /proc/$$/stat", request_in(dir));
    ASSERT_TRUE(output);
    // The shell expands $$ to its own pid, so the line describes the shell and not cut. Three
    // equal numbers mean it leads both its process group and its session.
    auto pid = output->stdout_text.substr(0, output->stdout_text.find(' '));
    EXPECT_EQ(output->stdout_text, pid + " " + pid + " " + pid + "\n");
}

TEST(RunProcess, MissingProgramIsASpawnFailure)
{
    TempDir dir;
    auto output = run_process("quillmarrow-no-such-program", {}, request_in(dir), new_cancel_flag());
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, ProcessFailure::Kind::spawn_failed);
    EXPECT_TRUE(output.error().error);

    // A NUL would cut the argument short in the child.
    auto marker = dir / "ran";
    // The explicit length 2 keeps the NUL and the x; built from the literal alone, the string
    // would be empty. Cut at the NUL, the argument would still be a working touch command, so a
    // missing marker shows that no shell ran it.
    auto cut = run_process("/bin/sh", {"-c", "touch '" + marker.string() + "'" + std::string("\0x", 2)},
                           request_in(dir), new_cancel_flag());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ProcessFailure::Kind::spawn_failed);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProcess, NonZeroExitIsUnsuccessfulWithTheWholeOutput)
{
    TempDir dir;
    auto output = run_shell("echo out; echo err >&2; exit 3", request_in(dir));
    ASSERT_FALSE(output);
    const auto& failure = output.error();
    EXPECT_EQ(failure.kind, ProcessFailure::Kind::unsuccessful);
    EXPECT_TRUE(failure.output.exited);
    EXPECT_EQ(failure.output.exit_code, 3);
    EXPECT_EQ(failure.output.stdout_text, "out\n");
    EXPECT_EQ(failure.output.stderr_text, "err\n");
}

TEST(RunProcess, KeepsTheCaptureLimitAndStillDrainsAChattyChild)
{
    TempDir dir;
    // The script writes 20 MiB against a default limit of 8 MiB. The word "done" comes only after
    // head has written everything, so it proves that the parent went on reading past the limit;
    // otherwise head would block on a full pipe.
    auto output = run_shell("head -c 20971520 /dev/zero; echo done >&2", request_in(dir));
    ASSERT_TRUE(output) << "a truncated run still succeeds";
    EXPECT_EQ(output->stdout_text.size(), 8388608u);
    EXPECT_TRUE(output->truncated);
    EXPECT_EQ(output->stderr_text, "done\n");
}

TEST(RunProcess, TruncatedOnlyPastTheLimit)
{
    struct Case {
        int bytes;
        bool truncated;
    };
    // Exactly 1000 bytes fill the limit without loss; 1001 lose one byte and set the flag; no
    // output at all is not truncation.
    for (auto c : {Case{1000, false}, Case{1001, true}, Case{0, false}}) {
        TempDir dir;
        auto request = request_in(dir);
        request.capture_limit = 1000;
        auto output = run_shell("head -c " + std::to_string(c.bytes) + " /dev/zero", request);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->truncated, c.truncated) << c.bytes;
        EXPECT_EQ(output->stdout_text.size(), static_cast<std::size_t>(std::min(c.bytes, 1000)));
    }
}

TEST(RunProcess, ZeroTimeoutTerminatesOnTheFirstPass)
{
    TempDir dir;
    auto request = request_in(dir);
    // The deadline has passed as soon as the run begins, so even a script that exits at once is
    // reported as timed out.
    request.timeout = 0s;
    auto output = run_shell("exit 0", request);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, ProcessFailure::Kind::unsuccessful);
    EXPECT_TRUE(output.error().output.timed_out);
}

TEST(RunProcess, TimeoutKillsTheWholeProcessGroup)
{
    TempDir dir;
    auto request = request_in(dir);
    request.timeout = 1s;
    auto pid_file = dir / "grandchild.pid";
    auto output = run_shell("sleep 120 & echo $! > '" + pid_file.string() + "'; sleep 120", request);
    ASSERT_FALSE(output);
    const auto& result = output.error().output;
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.exited);
    // A child killed by a signal has no exit code, and the field stays 0. Callers must look at
    // exited before they take 0 for success.
    EXPECT_EQ(result.exit_code, 0);
    auto grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_gone(grandchild));
}

TEST(RunProcess, CancellationBeforeAndDuringTheRun)
{
    TempDir dir;
    auto before = new_cancel_flag();
    before->store(true);
    auto early = run_shell("sleep 120", request_in(dir), before);
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().output.cancelled);

    // The flag is raised only once the child has shown that it runs, so a
    // slow start cannot pass for the case above.
    auto during = new_cancel_flag();
    auto started = dir / "started";
    std::atomic<bool> returned = false;
    std::thread canceller([&] {
        // The second condition ends the loop when the run returns without ever creating the file;
        // without it the join below would wait forever.
        while (!returned && !std::filesystem::exists(started))
            std::this_thread::sleep_for(10ms);
        during->store(true);
    });
    auto late = run_shell("touch started && sleep 120", request_in(dir), during);
    returned = true;
    canceller.join();
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().output.cancelled);
    EXPECT_FALSE(late.error().output.timed_out);
}

TEST(RunProcess, GrandchildLeftInTheGroupIsKilledWhenTheRunEnds)
{
    TempDir dir;
    auto pid_file = dir / "grandchild.pid";
    // The grandchild lets go of the pipes, so the run ends as soon as the
    // child exits.
    auto output = run_shell("sleep 120 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'", request_in(dir));
    ASSERT_TRUE(output);
    auto grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_gone(grandchild));
}

TEST(RunProcess, DescendantHoldingAPipeDelaysTheResultNoLongerThanTheDeadline)
{
    struct Case {
        const char* name;
        const char* script;
    };
    // One descendant stays in the child's group, the other escapes it with a
    // session of its own; both keep standard output open.
    for (auto c :
         {Case{"in group", "sleep 120 & echo started"}, Case{"own session", "setsid sleep 120 & echo started"}}) {
        TempDir dir;
        auto request = request_in(dir);
        // The shell itself exits at once, but the sleeping descendant keeps the write end of
        // standard output open, so no end of file arrives and the result waits for the deadline.
        // That is why timed_out and exited are both true.
        request.timeout = 2s;
        auto started = std::chrono::steady_clock::now();
        auto output = run_shell(c.script, request);
        auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(output) << c.name;
        EXPECT_TRUE(output.error().output.timed_out) << c.name;
        EXPECT_TRUE(output.error().output.exited) << c.name;
        EXPECT_EQ(output.error().output.stdout_text, "started\n") << c.name;
        // The bound is loose for slow machines, yet well below the 120 seconds that the descendant
        // would hold the pipe.
        EXPECT_LT(elapsed, 60s) << c.name;
    }
}

TEST(RunProcess, EnvironmentPairsOverrideAndTheRestIsInherited)
{
    TempDir dir;
    ::setenv("QM_PROCESS_TEST_INHERITED", "kept", 1);
    ::setenv("QM_PROCESS_TEST_OVERRIDDEN", "old", 1);
    auto request = request_in(dir);
    // With the same name given twice, the last pair wins over both the first and the inherited
    // value.
    request.environment = {{"QM_PROCESS_TEST_OVERRIDDEN", "first"}, {"QM_PROCESS_TEST_OVERRIDDEN", "second"}};
    auto output = run_shell("echo \"$QM_PROCESS_TEST_INHERITED $QM_PROCESS_TEST_OVERRIDDEN\"", request);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_text, "kept second\n");
}

TEST(RunProcess, InvalidUtf8ArrivesAsReplacementCharacters)
{
    TempDir dir;
    // Octal 377 is the byte FF, and 342 202 are the first two bytes of a three-byte sequence cut
    // off by the end of output. Each of the two faults becomes one U+FFFD. The expected literal is
    // split because b would otherwise be read as a hex digit.
    auto output = run_shell("printf 'a\\377b\\342\\202'", request_in(dir));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_text, "a\xEF\xBF\xBD"
                                   "b\xEF\xBF\xBD");
}

TEST(RunProcess, ObserverSeesOnlyTheKeptBytes)
{
    TempDir dir;
    auto request = request_in(dir);
    request.capture_limit = 10;
    std::mutex mutex;
    std::string seen;
    auto observer = std::make_shared<std::function<void(OutputStream, std::string_view)>>(
        [&](OutputStream stream, std::string_view bytes) {
            // The lock allows calls from another thread. The final check reads the string without
            // it and so relies on no call coming after run_process returns.
            std::lock_guard lock(mutex);
            if (stream == OutputStream::standard_output)
                seen.append(bytes);
        });
    auto output = run_process("/bin/sh", {"-c", "printf 0123456789abcdef"}, request, new_cancel_flag(), observer);
    ASSERT_TRUE(output);
    EXPECT_EQ(seen, "0123456789");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart)
{
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // A cut but so far valid sequence counts as one fault: E2 82 gives one replacement. C0 can
    // never start a character, so C0 AF gives two, and ED may not be followed by A0, so ED A0 80
    // gives three.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut at the end
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"ab\xC3\xA9\xFF"
         "cd",
         "ab\xC3\xA9\xEF\xBF\xBD"
         "cd"},  // ASCII before the first other byte
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_lossy(c.input), c.expected);
}

}  // namespace
}  // namespace qm
