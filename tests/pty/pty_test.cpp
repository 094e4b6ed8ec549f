/*
 * Runs real children on pseudo-terminals and checks what a caller relies on: terminal size,
 * session leadership, exit codes, cancelled reads, queued input, program lookup and spawn errors.
 * Tests that need a running child call start(), which opens the pair, spawns the child and clones
 * a reader into one Session. Several scripts print a marker that the test waits for before it
 * acts, which keeps shell and test in step. Lookup and spawn failures are tested on
 * resolve_program and spawn_command directly, without a Session.
 */
#include "process/process_info.h"
#include "pty/pty.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace qm::pty {
namespace {

using namespace std::chrono_literals;

// Built from fixed values, so nothing from the test process's own environment gets into the map.
std::map<std::string, std::string> basic_environment(std::string path = "/usr/bin:/bin")
{
    return {{"PATH", std::move(path)}, {"HOME", "/tmp"}, {"LANG", "C.UTF-8"}};
}

// The child starts as a placeholder with pid 0 until start() moves the spawned one in, and
// `reader` must be set before either read method runs. `output` is not cleared between calls, so a
// later read_until also sees text collected earlier.
struct Session {
    PtyPair pair;
    PtyChild child{0};
    std::unique_ptr<PtyReader> reader;
    std::string output;

    // Reads until `needle` shows up or the output ends.
    bool read_until(std::string_view needle)
    {
        char buffer[4096];
        // Searching all of `output`, not just the newest bytes, finds a needle that arrives split,
        // such as "30 " in one read and "100" in the next.
        while (output.find(needle) == std::string::npos) {
            auto got = reader->read(buffer);
            if (got == 0)
                return false;
            output.append(buffer, got);
        }
        return true;
    }

    void read_to_end()
    {
        char buffer[4096];
        while (auto got = reader->read(buffer))
            output.append(buffer, got);
    }
};

// `arguments` leaves out the program's own name: callers pass {"-c", script} and the shell comes
// from `program`.
Session start(std::vector<std::string> arguments, PtySize size = {24, 80}, std::string program = "/bin/sh",
              std::string directory = "/")
{
    Session session;
    auto pair = open_pty(size);
    EXPECT_TRUE(pair) << pair.error().message;
    session.pair = std::move(*pair);
    auto child = spawn_command(session.pair,
                               CommandSpec{program, std::move(arguments), basic_environment(), directory});
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    session.child = std::move(*child);
    auto reader = session.pair.master->try_clone_reader();
    EXPECT_TRUE(reader);
    session.reader = std::move(*reader);
    return session;
}

TEST(Pty, ChildSeesSizeAndResize)
{
    // The script prints "30 100", then blocks in `read line`. The resize happens during that
    // pause, and the newline written afterwards releases the shell, so the second `stty size` can
    // only run once the new size is set.
    auto session = start({"-c", "stty size; read line; stty size"}, {30, 100});
    ASSERT_TRUE(session.read_until("30 100"));
    ASSERT_TRUE(session.pair.master->resize({40, 120}));
    auto size = session.pair.master->size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->rows, 40);
    EXPECT_EQ(size->cols, 120);
    auto writer = session.pair.master->take_writer();
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write("\n"));
    EXPECT_TRUE(session.read_until("40 120"));
    EXPECT_FALSE(session.pair.master->take_writer()) << "the writer can be taken once";
    EXPECT_EQ(session.child.wait()->code, 0u);
}

TEST(Pty, ChildLeadsANewSessionWithTheTerminal)
{
    auto session = start({"-c", "sleep 30"});
    // The long sleep keeps the process alive while its identity is read. A process that leads its
    // own session has its pid as both session id and process group id.
    auto identity = read_process_identity(session.child.pid());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->session, session.child.pid());
    EXPECT_EQ(identity->process_group, session.child.pid());
    ASSERT_TRUE(session.child.kill());
    EXPECT_EQ(session.child.wait()->code, 1u) << "a child ended by a signal reports 1";
}

TEST(Pty, OutputEndsWhenTheChildExitsAndKeepsItsExitCode)
{
    auto session = start({"-c", "printf 'last words'; exit 3"});
    session.read_to_end();
    EXPECT_NE(session.output.find("last words"), std::string::npos);
    auto status = session.child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 3u);
    // The system hands out an exit status only once, and wait() has already collected it, so this
    // answer has to come from a kept copy. The outer check is for an error, the inner one for
    // whether the child has ended.
    auto again = session.child.try_wait();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->code, 3u);
}

TEST(Pty, CancelledReaderEndsAtOnce)
{
    auto session = start({"-c", "sleep 30"});
    // The delay gives the main thread time to block in read(), so the cancel has to wake a waiting
    // reader. The thread uses `session` by reference and must be joined before the test returns.
    std::thread cancel([&] {
        std::this_thread::sleep_for(50ms);
        session.reader->cancel_handle()->cancel();
    });
    auto started = std::chrono::steady_clock::now();
    session.read_to_end();
    auto waited = std::chrono::steady_clock::now() - started;
    cancel.join();
    // The child sleeps for 30 s: a reader that only ended with it took that long.
    EXPECT_LT(waited, 10s);
    (void)session.child.kill();
    (void)session.child.wait();
}

TEST(Pty, BareNamesUseOnlyAbsolutePathEntries)
{
    testing::TempDir dir;
    auto tool = dir / "qm-fake-tool";
    testing::write_file(tool, "#!/bin/sh\necho found\n");
    ::chmod(tool.c_str(), 0755);

    struct Case {
        std::string program;
        std::string path;
        bool found;
    };
    // The tool's folder as seen from the working folder: an entry that
    // would find it if relative entries were searched.
    auto relative = std::filesystem::relative(dir.path(), std::filesystem::current_path()).string();
    // Proves that the relative path really leads to the tool. Without this, the cases that expect
    // a relative entry to be ignored could pass merely because the path was wrong.
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(relative) / "qm-fake-tool"));
    // ":" stands for two empty entries, which shells traditionally read as the working directory.
    // A program name that contains a slash is not combined with PATH: the absolute one resolves
    // with PATH empty, and "./qm-fake-tool" fails although its folder is listed.
    const Case cases[] = {
        {"qm-fake-tool", dir.path().string(), true},
        {"qm-fake-tool", "/nonexistent:" + dir.path().string(), true},
        // Relative entries would let the working directory choose.
        {"qm-fake-tool", relative, false},
        {"qm-fake-tool", "/nonexistent:" + relative, false},
        {"qm-fake-tool", ".", false},
        {"qm-fake-tool", ":", false},
        {tool.string(), "", true},
        {"./qm-fake-tool", dir.path().string(), false},
        {"missing-program-qm", "/usr/bin:/bin", false},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_program(c.program, {{"PATH", c.path}});
        EXPECT_EQ(resolved.has_value(), c.found) << c.program << " with PATH=" << c.path;
        if (resolved) {
            EXPECT_EQ(*resolved, tool.string());
        }
    }
}

TEST(Pty, SpawnFailuresAreErrors)
{
    auto pair = open_pty({24, 80});
    ASSERT_TRUE(pair);
    auto missing = spawn_command(*pair, CommandSpec{"qm-no-such-program", {}, basic_environment(), "/"});
    EXPECT_FALSE(missing);
    auto second = open_pty({24, 80});
    ASSERT_TRUE(second);
    // The program exists here, so the directory is the only thing that can make this spawn fail.
    auto bad_directory = spawn_command(*second, CommandSpec{"/bin/sh", {}, basic_environment(), "/nonexistent-dir"});
    EXPECT_FALSE(bad_directory) << "a failed chdir is reported, not run elsewhere";
}

TEST(Pty, WriterNeverBlocksOnAChildThatDoesNotRead)
{
    // Raw mode: a full input buffer holds the writer back instead of
    // discarding, as canonical mode may.
    auto session = start({"-c", "stty raw -echo; echo ready; exec sleep 60"});
    // "ready" is printed after stty, so raw mode is in force before the first byte is written.
    ASSERT_TRUE(session.read_until("ready"));
    auto writer = session.pair.master->take_writer();
    ASSERT_TRUE(writer);
    // Sixteen blocks of 64 KiB make 1 MiB that the child never reads.
    std::string block(64 * 1024, 'x');
    // Far more than the terminal's input buffer; every call returns.
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE((*writer)->write(block)) << i;
    EXPECT_GT((*writer)->queued_bytes(), 0u);
    // This write equals the whole limit, so it fails only because something is already queued:
    // even one waiting byte plus MAX_QUEUED_BYTES exceeds it. The check for a non-empty queue
    // therefore comes first.
    std::string huge(PtyWriter::MAX_QUEUED_BYTES, 'y');
    EXPECT_FALSE((*writer)->write(huge)) << "the backlog is bounded";
    (void)session.child.kill();
    (void)session.child.wait();
}

TEST(Pty, QueuedInputReachesAReadingChildInOrder)
{
    testing::TempDir dir;
    auto out = dir / "received";
    // Echo is turned off because nobody reads the terminal's output after "ready"; echoed input
    // would pile up there.
    auto session = start({"-c", "stty -echo; echo ready; cat > '" + out.string() + "'"});
    ASSERT_TRUE(session.read_until("ready"));
    auto writer = session.pair.master->take_writer();
    ASSERT_TRUE(writer);
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        // Lines run from 68 bytes (i = 0) to 71 (i = 2999), about 212 KB in all. The number and
        // the changing letter make a lost or swapped line show up in the comparison.
        std::string line = "line " + std::to_string(i) + " " + std::string(60, 'a' + i % 26) + "\n";
        expected += line;
        ASSERT_TRUE((*writer)->write(line));
    }
    // Ctrl-D means end of input only at the start of a line in canonical mode. The last line ended
    // with a newline, so `cat` stops here and the shell exits; waiting for that exit ensures the
    // file is complete before it is read.
    ASSERT_TRUE((*writer)->write("\x04"));
    auto status = session.child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0u);
    EXPECT_EQ(testing::read_file(out), expected);
    EXPECT_TRUE((*writer)->flush());
}

TEST(Pty, KillerHangsUpAndIsHarmlessAfterReaping)
{
    auto session = start({"-c", "sleep 60"});
    // The killer is cloned before the wait because it has to outlast the reaping. A reaped pid may
    // be given to another process, so the second kill must succeed without sending anything.
    auto killer = session.child.clone_killer();
    ASSERT_TRUE(killer.kill());
    auto status = session.child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1u);
    EXPECT_TRUE(killer.kill()) << "no signal goes to a reaped pid";
}

}  // namespace
}  // namespace qm::pty
