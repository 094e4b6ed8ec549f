/*
 * Feeds the readers of an agent's output through real pipes and checks which messages come out,
 * where reading stops and how much the writer could deliver. The writer runs beside the test,
 * because a pipe holds far less than some of these texts and a write with nobody reading would
 * block. The reader then runs to its end in the test itself, and the unbounded channel keeps its
 * messages until they are drained. The count of written bytes may be read only after the writer is
 * joined.
 */
#include "thread_runtimes/output_capture.h"

#include "support/pipe_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qm {
namespace {

using testing::Pipe;
using testing::write_and_close;

// Moves messages out until receive gives none. It is called after the reader has returned with the
// sender moved into it, so no further message can arrive.
std::vector<ReaderMessage> drain(ReaderChannel::Consumer& receiver)
{
    std::vector<ReaderMessage> all;
    while (auto message = receiver.receive())
        all.push_back(std::move(*message));
    return all;
}

TEST(ReadGenericStdout, ALineBeyondTheLimitEndsTheReader)
{
    Pipe pipe;
    // Exactly MAX_THREAD_OUTPUT_LINE letters before the newline are already too many. The short
    // line after it must yield nothing: the end is the single message.
    auto writer = write_and_close(std::move(pipe.write), std::string(MAX_THREAD_OUTPUT_LINE, 'a') + "\nnext\n");
    auto [sender, receiver] = ReaderChannel::open_unbounded();
    read_generic_stdout(std::move(pipe.read), std::move(sender));
    writer.join();
    auto all = drain(receiver);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ReaderEnd>(all[0]));
    EXPECT_EQ(std::get<ReaderEnd>(all[0]).reason, ReaderEndReason::line_too_long);
}

TEST(ReadGenericStdout, SkipsBlankLinesAndKeepsPlainTextAndSessions)
{
    Pipe pipe;
    auto writer = write_and_close(std::move(pipe.write),
                                  "  \t\n{\"type\":\"message\",\"sessionId\":\"sess-1\",\"text\":\"hi\"}\nplain words");
    auto [sender, receiver] = ReaderChannel::open_unbounded();
    read_generic_stdout(std::move(pipe.read), std::move(sender));
    writer.join();
    auto all = drain(receiver);
    ASSERT_EQ(all.size(), 2u);
    const auto& first = std::get<ReaderResult>(all[0]);
    EXPECT_EQ(first.session_id, "sess-1");
    const auto& second = std::get<ReaderResult>(all[1]);
    const auto* text = std::get_if<provider_events::AgentMessage>(&second.message);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "plain words");
}

TEST(ReadClaudeStdout, ARefusedLineEndsTheReaderAndClosesThePipe)
{
    Pipe pipe;
    std::size_t written = 0;
    // The bytes 0xFF and 0xFE never occur in UTF-8, so this line cannot be read as text.
    std::string line = std::string("\xff\xfe not text\n");
    // Far more than a pipe holds: the writer only finishes because the
    // reader closes its end.
    auto writer = write_and_close(std::move(pipe.write), line + std::string(4 << 20, 'x'), &written);
    auto [sender, receiver] = ReaderChannel::open_unbounded();
    read_claude_stdout(std::move(pipe.read), std::move(sender));
    writer.join();
    auto all = drain(receiver);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(std::get<ReaderEnd>(all[0]).reason, ReaderEndReason::refused);
    // The whole text is longer than 4 MiB by the refused line, so a smaller count means the write
    // was cut short.
    EXPECT_LT(written, std::size_t(4 << 20));
}

// Here a ReaderEnd is not the last message: the line that is not JSON produces one, and the valid
// line after it still gives a result with its session.
TEST(ReadOpenCodeStdout, ARefusedLineIsReportedAndReadingGoesOn)
{
    Pipe pipe;
    auto writer = write_and_close(
        std::move(pipe.write),
        "not json\n{\"type\":\"text\",\"sessionID\":\"ses_1\",\"part\":{\"type\":\"text\",\"text\":\"hey\"}}\n");
    auto [sender, receiver] = ReaderChannel::open_unbounded();
    read_opencode_stdout(std::move(pipe.read), std::move(sender));
    writer.join();
    auto all = drain(receiver);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ReaderEnd>(all[0]));
    EXPECT_EQ(std::get<ReaderResult>(all[1]).session_id, "ses_1");
}

TEST(KeepStderrTail, KeepsTheLast16KiB)
{
    Pipe pipe;
    std::string text;
    // The repeating alphabet makes the position visible: a tail shifted by one byte would not
    // match. With 16 KiB kept of 40,000 bytes, the tail starts at index 23,616, an 'i'.
    for (int i = 0; i < 40'000; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    auto writer = write_and_close(std::move(pipe.write), text);
    auto tail = std::make_shared<StderrTail>();
    keep_stderr_tail(std::move(pipe.read), tail);
    writer.join();
    EXPECT_EQ(*tail->lock(), text.substr(40'000 - STDERR_TAIL_BYTES));
}

TEST(DrainPipeBounded, StopsAfter64KiBSoTheWriterMeetsAClosedPipe)
{
    Pipe pipe;
    std::size_t written = 0;
    auto writer = write_and_close(std::move(pipe.write), std::string(1 << 20, 'e'), &written);
    drain_pipe_bounded(std::move(pipe.read));
    writer.join();
    // No exact count can be expected, because the pipe may have accepted bytes that the reader
    // never took. The limits are the drained amount below and the full 1 MiB above.
    EXPECT_GE(written, BOUNDED_DRAIN_BYTES);
    EXPECT_LT(written, std::size_t(1 << 20));
}

TEST(DrainPipeToEnd, ReadsEverything)
{
    Pipe pipe;
    std::size_t written = 0;
    auto writer = write_and_close(std::move(pipe.write), std::string(1 << 20, 'e'), &written);
    drain_pipe_to_end(std::move(pipe.read), 4096);
    writer.join();
    // The full count shows that the writer never met a closed pipe.
    EXPECT_EQ(written, std::size_t(1 << 20));
}

TEST(CleanStderrText, RemovesEscapesAndControlsAndTrims)
{
    EXPECT_EQ(clean_stderr_text("\x1b[31merror: bad key\x1b[0m\n"), "error: bad key");
    // Tab and newline stay, while the carriage return and the bell character go. Text of nothing
    // but blanks becomes empty, and 3,000 letters are cut to 2,048.
    EXPECT_EQ(clean_stderr_text("a\tb\r\nc\x07"), "a\tb\nc");
    EXPECT_EQ(clean_stderr_text(" \n "), "");
    EXPECT_EQ(clean_stderr_text(std::string(3000, 'z')).size(), 2048u);
}

}  // namespace
}  // namespace qm
