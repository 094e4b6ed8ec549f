/*
 * Checks reading terminal output by cursor: a read returns the bytes after an offset together with
 * the next offset, and sets reset when it can't continue from there and starts over with the
 * retained output. The tests cover cursors at the edges of the buffer, after trimming and in a new
 * session, then long polls and ended terminals. The last two flood a terminal and check how a
 * window noted as reading along holds the program back, and for how long.
 */
#include "terminals/terminal_fixture.h"

#include <algorithm>
#include <future>

namespace qm {
namespace {

using namespace qm::testing;

TEST(TerminalRead, WholeBufferThenContinuation)
{
    TerminalRegistry registry;
    // The octal \303\251 are the two UTF-8 bytes of é, which gives the cursor cases a character to
    // split.
    auto launch = shell_launch("printf 'caf\\303\\251 ok'; exec sleep 60");
    ASSERT_TRUE(registry.start_terminal(launch));
    ASSERT_TRUE(wait_for_text(registry, launch.terminal_id, "ok").satisfied);

    // With no cursor the read starts from the oldest retained byte and counts as a reset, so the
    // caller replaces what it had.
    auto whole = registry.read_terminal_output(launch.terminal_id, std::nullopt, 0);
    EXPECT_TRUE(whole.reset);
    EXPECT_EQ(whole.data, "caf\xC3\xA9 ok");
    EXPECT_EQ(whole.name, "Bash");
    // shell_launch sets no size, so 80 by 30 is what a terminal gets by default.
    EXPECT_EQ(whole.cols, 80);
    EXPECT_EQ(whole.rows, 30);
    EXPECT_TRUE(whole.pid);

    auto next = registry.read_terminal_output(launch.terminal_id, whole.offset, 0);
    EXPECT_FALSE(next.reset);
    EXPECT_TRUE(next.data.empty());
    EXPECT_EQ(next.offset, whole.offset);

    // Offset of the first byte: the text is 8 bytes long, 3 for "caf", 2 for é and 3 for " ok". So
    // base + 3 starts at é, base + 4 falls inside it and base + 5 follows it.
    auto base = whole.offset - whole.data.size();
    struct Case {
        std::uint64_t cursor;
        bool reset;
        std::string data;
    };
    const Case cases[] = {
        {base, false, "caf\xC3\xA9 ok"},    {base + 3, false, "\xC3\xA9 ok"},
        {base + 4, true, "caf\xC3\xA9 ok"},  // inside the two-byte character
        {base + 5, false, " ok"},           {whole.offset + 1, true, "caf\xC3\xA9 ok"},
        {base - 1, true, "caf\xC3\xA9 ok"},
    };
    for (const auto& c : cases) {
        auto read = registry.read_terminal_output(launch.terminal_id, c.cursor, 0);
        EXPECT_EQ(read.reset, c.reset) << c.cursor - base;
        EXPECT_EQ(read.data, c.data) << c.cursor - base;
        EXPECT_EQ(read.offset, whole.offset);
    }
    registry.shutdown_all_terminals();
}

TEST(TerminalRead, TrimmedAndEarlierSessionCursorsReset)
{
    TerminalRegistry registry;
    auto launch = shell_launch("head -c 100000 /dev/zero | tr '\\0' t; echo; echo end-of-it; exec sleep 60");
    ASSERT_TRUE(registry.start_terminal(launch));
    auto first = wait_for_text(registry, launch.terminal_id, "end-of-it");
    ASSERT_TRUE(first.satisfied);
    // The oldest offset still held. One byte earlier is gone and resets; this one continues. The
    // output is ASCII, so no character straddles the edge.
    auto trimmed_start = first.last.offset - RETAINED_OUTPUT_BYTES;
    EXPECT_TRUE(registry.read_terminal_output(launch.terminal_id, trimmed_start - 1, 0).reset);
    EXPECT_FALSE(registry.read_terminal_output(launch.terminal_id, trimmed_start, 0).reset);

    auto again = shell_launch("echo new-session; exec sleep 60");
    // The same id is started again without stopping the first program. Offsets go on rising past
    // the old session, so a window that still holds an old cursor is told to start over.
    again.terminal_id = launch.terminal_id;
    ASSERT_TRUE(registry.start_terminal(again));
    auto read = registry.read_terminal_output(launch.terminal_id, first.last.offset, 0);
    EXPECT_TRUE(read.reset) << "a new session has a fresh offset range";
    EXPECT_GT(read.offset, first.last.offset);
    registry.shutdown_all_terminals();
}

TEST(TerminalRead, LongPollEndsEarlyOnOutput)
{
    TerminalRegistry registry;
    // Echo is off before "armed" is printed, so the typed Return can't come back as output and end
    // the poll by itself.
    auto launch = shell_launch("stty -echo; echo armed; read line; echo late-output; exec sleep 60");
    ASSERT_TRUE(registry.start_terminal(launch));
    auto armed = wait_for_text(registry, launch.terminal_id, "armed");
    ASSERT_TRUE(armed.satisfied);
    auto poll = std::async(std::launch::async, [&] {
        return registry.read_terminal_output(launch.terminal_id, armed.last.offset, MAX_OUTPUT_WAIT_MS);
    });
    // The write may land before or after the poll begins. Both work, because the poll asks for
    // what follows a fixed offset, not for what arrives from now on.
    ASSERT_TRUE(registry.write_terminal_input(launch.terminal_id, "\r"));
    auto read = poll.get();
    // Output (or a change) ended the wait; a timed-out poll would come back
    // empty after 15 s.
    auto followed = wait_for_text(registry, launch.terminal_id, "late-output");
    EXPECT_TRUE(followed.satisfied);
    EXPECT_EQ(read.status, TerminalStatus::running);

    // With nothing new, the poll runs out its 200 ms and returns the same cursor without a reset,
    // so a client can simply poll again.
    auto quiet = registry.read_terminal_output(launch.terminal_id, followed.last.offset, 200);
    EXPECT_TRUE(quiet.data.empty());
    EXPECT_FALSE(quiet.reset);
    EXPECT_EQ(quiet.offset, followed.last.offset);
    registry.shutdown_all_terminals();
}

TEST(TerminalRead, EndedAndUnknownTerminalsAnswerAtOnce)
{
    TerminalRegistry registry;
    auto exited = shell_launch("echo bye; exit 4");
    auto stopped = shell_launch("exec sleep 60");
    ASSERT_TRUE(registry.start_terminal(exited));
    ASSERT_TRUE(registry.start_terminal(stopped));
    auto followed = wait_for_exit(registry, exited.terminal_id);
    ASSERT_TRUE(followed.satisfied);
    // The longest wait is asked for at the very end of the output, where a running terminal would
    // make the call block.
    auto read = registry.read_terminal_output(exited.terminal_id, followed.last.offset, MAX_OUTPUT_WAIT_MS);
    EXPECT_EQ(read.status, TerminalStatus::exited);
    EXPECT_EQ(read.exit_code, 4);
    EXPECT_FALSE(read.pid);

    ASSERT_TRUE(registry.stop_terminal(stopped.terminal_id));
    auto after_stop = registry.read_terminal_output(stopped.terminal_id, std::nullopt, MAX_OUTPUT_WAIT_MS);
    EXPECT_EQ(after_stop.status, TerminalStatus::exited);
    // A terminal that was stopped has no exit code, unlike one whose program ended by itself.
    EXPECT_FALSE(after_stop.exit_code);

    // An unknown id reads as an ended terminal: the caller's cursor comes back, with no reset and
    // no details, so a polling client needs no error path.
    auto unknown = registry.read_terminal_output(random_id(), 1234, MAX_OUTPUT_WAIT_MS);
    EXPECT_EQ(unknown.status, TerminalStatus::exited);
    EXPECT_TRUE(unknown.data.empty());
    EXPECT_FALSE(unknown.reset);
    EXPECT_EQ(unknown.offset, 1234u);
    EXPECT_FALSE(unknown.name || unknown.cols || unknown.rows || unknown.exit_code || unknown.pid);
}

// Prints 5,000,000 bytes (more than twice what a window reading along may
// fall behind) and then "end-of-it" once a line is typed.
constexpr std::size_t FLOOD_BYTES = 5'000'000;
// The head count repeats FLOOD_BYTES, so change both together. The filler is "q" because neither
// "armed" nor "end-of-it" contains one, which makes counting it exact.
constexpr const char* FLOOD = "stty -echo; echo armed; read go; head -c 5000000 /dev/zero | tr '\\0' q; echo; echo "
                              "end-of-it; exec sleep 60";

// Starts FLOOD in `launch`, with a window that read up to the offset
// returned noted as reading along, and types the line.
std::optional<std::uint64_t> start_flood(TerminalRegistry& registry, const TerminalLaunchRequest& launch)
{
    // Failures come back as nullopt because gtest's ASSERT macros work only in functions returning
    // void; the caller asserts on the result.
    if (!registry.start_terminal(launch))
        return std::nullopt;
    auto armed = wait_for_text(registry, launch.terminal_id, "armed");
    if (!armed.satisfied)
        return std::nullopt;
    // Noted before the line is typed: otherwise the flood could start with no window to wait for
    // and trim the bytes after this offset.
    registry.note_output_follower(launch.terminal_id, armed.last.offset);
    if (!registry.write_terminal_input(launch.terminal_id, "\r"))
        return std::nullopt;
    return armed.last.offset;
}

TEST(TerminalRead, AWindowReadingAlongGetsEveryByteOfAFlood)
{
    // Patient beyond any pause of this thread on a loaded machine.
    TerminalRegistry registry(std::chrono::minutes(5));
    auto launch = shell_launch(FLOOD);
    auto started = start_flood(registry, launch);
    ASSERT_TRUE(started);
    auto cursor = *started;

    // The window reads nothing more until the program has written as far
    // ahead of it as it may: a reader that did not wait for the window would
    // have trimmed the start.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The slack of 16,384 bytes (2 * 8192) lets the program be held a little short of a full read.
    while (registry.peek_terminal_output(launch.terminal_id).offset < cursor + MAX_OUTPUT_READ_BYTES - 2 * 8192 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Others see only the retained output meanwhile.
    EXPECT_LE(registry.read_terminal_output(launch.terminal_id, std::nullopt, 0).data.size(), RETAINED_OUTPUT_BYTES);
    EXPECT_LE(registry.get_terminal_snapshot(launch.terminal_id)->output.size(), RETAINED_OUTPUT_BYTES);
    std::string output;
    bool gap = false;
    std::size_t first_read = 0;
    // follow_output won't do here, as it never notes its progress. The deadline is the one set
    // above, so both loops share the 60 s.
    while (output.find("end-of-it") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        auto read = registry.read_terminal_output(launch.terminal_id, cursor, 1000);
        gap = gap || read.reset;
        // True until the first bytes arrive, so first_read ends up as the size of the first read
        // that had data.
        if (output.empty())
            first_read = read.data.size();
        output += read.data;
        cursor = read.offset;
        // Moves the window's mark forward, which lets the program write on. The flood is larger
        // than one read may return, so without this it would stay held until the registry's
        // patience ran out.
        registry.note_output_follower(launch.terminal_id, cursor);
    }
    EXPECT_FALSE(gap) << "output was trimmed before the window read it";
    // One read takes all that waited, not just the retained output.
    EXPECT_GE(first_read, MAX_OUTPUT_READ_BYTES - 2 * 8192);
    EXPECT_LE(first_read, MAX_OUTPUT_READ_BYTES);
    EXPECT_EQ(static_cast<std::size_t>(std::count(output.begin(), output.end(), 'q')), FLOOD_BYTES);
    EXPECT_NE(output.find("end-of-it"), std::string::npos);
    registry.shutdown_all_terminals();
}

TEST(TerminalRead, AWindowThatStopsReadingHoldsTheProgramOnlyForAWhile)
{
    // A patience of 100 ms, against five minutes above. start_flood notes the window once and
    // nothing renews the note, so the program is soon let go.
    TerminalRegistry registry(std::chrono::milliseconds(100));
    auto launch = shell_launch(FLOOD);
    auto started = start_flood(registry, launch);
    ASSERT_TRUE(started);
    // Nobody reads along: the flood still runs to its end, past what is retained.
    auto ended = follow_output(registry, launch.terminal_id, [](const std::string&, const TerminalOutputRead& read) {
        return read.data.find("end-of-it") != std::string::npos;
    });
    EXPECT_TRUE(ended.satisfied);
    // The window's own offset has been trimmed away, which shows that the program ran past it
    // instead of waiting.
    EXPECT_TRUE(registry.read_terminal_output(launch.terminal_id, *started, 0).reset);
    registry.shutdown_all_terminals();
}

}  // namespace
}  // namespace qm
