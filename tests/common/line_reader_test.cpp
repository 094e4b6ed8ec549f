/*
 * Exercises LineReader over real pipes: splitting lines under a length limit, reading an exact
 * number of bytes after lines, ending on a stop descriptor and reporting a read error. Most text
 * is fed by a writer that runs beside the reader and is joined at the end. Returned lines keep
 * their line feed, which tells a complete line from a last one cut off by the end of the stream.
 */
#include "common/line_reader.h"

#include "common/unique_fd.h"
#include "support/pipe_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

using testing::Pipe;
using testing::write_and_close;

struct Read {
    LineReader::Status status;
    std::string line;
    friend bool operator==(const Read&, const Read&) = default;
};

// Used by GoogleTest in failure messages; it prints the size and the first 20 characters so that
// lines of 20,000 do not flood the output.
std::ostream& operator<<(std::ostream& out, const Read& read)
{
    return out << static_cast<int>(read.status) << ":" << read.line.size() << ":" << read.line.substr(0, 20);
}

std::vector<Read> read_all(const std::string& text, std::size_t limit)
{
    Pipe pipe;
    auto writer = write_and_close(std::move(pipe.write), text);
    LineReader reader(pipe.read.get());
    std::vector<Read> reads;
    // The first status other than line is recorded too and ends the loop, so the last entry tells
    // why reading stopped.
    while (true) {
        std::string line;
        auto status = reader.next(line, limit);
        reads.push_back({status, line});
        if (status != LineReader::Status::line)
            break;
    }
    // Closed before the join: after a line that is too long, text may be left unread, and a writer
    // blocked on a full pipe would otherwise never finish.
    pipe.read.reset();
    writer.join();
    return reads;
}

TEST(LineReader, SplitsLinesKeepsTheLastOneAndStopsAtTheFirstLineBeyondTheLimit)
{
    using S = LineReader::Status;
    const std::size_t limit = 20'000;
    struct Case {
        std::string text;
        std::vector<Read> reads;
    };
    // With its line feed this makes exactly 20,000 bytes and fits. The other string is 20,000 by
    // itself, so a line feed takes it to 20,001, but as an unterminated last line it still fits.
    std::string fits(limit - 1, 'a');
    std::string too_long(limit, 'b');
    for (const auto& c : std::vector<Case>{
             {"", {{S::end, ""}}},
             {"one\ntwo\n", {{S::line, "one\n"}, {S::line, "two\n"}, {S::end, ""}}},
             {"\n\nlast", {{S::line, "\n"}, {S::line, "\n"}, {S::line, "last"}, {S::end, ""}}},
             // The limit counts the line feed; lines are read across many reads.
             {fits + "\nnext", {{S::line, fits + "\n"}, {S::line, "next"}, {S::end, ""}}},
             {too_long + "\nnext", {{S::too_long, ""}}},
             {"short\n" + too_long, {{S::line, "short\n"}, {S::line, too_long}, {S::end, ""}}},
         }) {
        auto reads = read_all(c.text, limit);
        // Too long: what was read of the line is not a line.
        if (!reads.empty() && reads.back().status == S::too_long)
            reads.back().line.clear();
        EXPECT_EQ(reads, c.reads) << c.text.substr(0, 30);
    }
}

TEST(LineReader, ReadsABodyAfterItsHeaderLinesAndReportsAnEarlyEnd)
{
    Pipe pipe;
    auto writer = write_and_close(std::move(pipe.write), "Content-Length: 5\r\n\r\nhello{\"after\"");
    LineReader reader(pipe.read.get());
    std::string line;
    ASSERT_EQ(reader.next(line, 100), LineReader::Status::line);
    EXPECT_EQ(line, "Content-Length: 5\r\n");
    ASSERT_EQ(reader.next(line, 100), LineReader::Status::line);
    EXPECT_EQ(line, "\r\n");
    std::string body;
    // The body may already have been read ahead along with the header lines, so read_exact has to
    // continue from where next stopped. Eight bytes remain afterwards, too few for the 100 asked
    // for next.
    ASSERT_TRUE(reader.read_exact(body, 5));
    EXPECT_EQ(body, "hello");
    EXPECT_FALSE(reader.read_exact(body, 100)) << "the stream ends first";
    writer.join();
}

TEST(LineReader, AStopDescriptorEndsAReadThatWouldWaitForever)
{
    Pipe output;
    Pipe stop;
    LineReader reader(output.read.get(), stop.read.get());
    // Reads on another thread so that this one can send the stop. The byte may arrive before or
    // during the read; both must give end.
    auto reading = std::async(std::launch::async, [&] {
        std::string line;
        return reader.next(line, 100);
    });
    // The writer end stays open: only the stop can end the read.
    ASSERT_EQ(::write(stop.write.get(), "x", 1), 1);
    EXPECT_EQ(reading.get(), LineReader::Status::end);
    std::string line;
    // The stop stays in force: a later read ends as well instead of waiting.
    EXPECT_EQ(reader.next(line, 100), LineReader::Status::end);
}

TEST(LineReader, AReadErrorIsAFailure)
{
    Pipe pipe;
    LineReader reader(pipe.write.get());  // reading the write end fails
    std::string line;
    EXPECT_EQ(reader.next(line, 100), LineReader::Status::failed);
}

}  // namespace
}  // namespace qm
