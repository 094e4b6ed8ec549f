#pragma once
// Newline-delimited records from a child process's pipe or a socket: one
// line at a time through an 8 KiB buffer, each line bounded, interrupted
// reads retried. A reader may also wait on a stop descriptor, so that a
// pipe some escaped grandchild keeps open never holds up the one that stops
// it. Bytes that follow the lines (a framed body) come from `read_exact`.

#include <cstddef>
#include <string>

namespace qm {

class LineReader {
public:
    enum class Status { line, end, too_long, failed };

    // Reads `fd` (not owned). With `stop_fd` (not owned), the reader ends as
    // at the end of the stream once that descriptor becomes readable.
    explicit LineReader(int fd, int stop_fd = -1) : fd_(fd), stop_fd_(stop_fd) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, its line feed kept, of at most `limit` bytes (the line
    // feed included). At the end of the stream a last line without a line
    // feed comes as a line, then `end`. A longer line is `too_long` and a
    // read error `failed`; the reader is not of use after either.
    Status next(std::string& line, std::size_t limit);

    // Exactly `count` further bytes into `bytes`; false when the stream (or
    // the reader) ends first.
    bool read_exact(std::string& bytes, std::size_t count);

private:
    bool fill();

    int fd_;
    int stop_fd_;
    char buffer_[8192];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool finished_ = false;
    bool failed_ = false;
};

}  // namespace qm
