/*
 * Serves lines and exact byte counts from one shared buffer, so bytes left over after a line go to
 * whichever call comes next. Both readers take what the buffer holds and call fill only once it is
 * drained. End and failure are remembered, so later calls never touch the descriptors again.
 */
#include "common/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm {

bool LineReader::fill()
{
    while (!finished_ && !failed_) {
        if (stop_fd_ >= 0) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                failed_ = true;
                break;
            }
            // Checked before reading, so a stop wins even when the stream has data waiting.
            if (fds[1].revents != 0) {
                finished_ = true;
                break;
            }
        }
        ssize_t count = ::read(fd_, buffer_, sizeof buffer_);
        // EAGAIN is retried only with a stop descriptor, where poll does the waiting; without one
        // the loop would spin.
        if (count < 0 && (errno == EINTR || (stop_fd_ >= 0 && errno == EAGAIN)))
            continue;
        if (count < 0)
            failed_ = true;
        else if (count == 0)
            finished_ = true;
        else {
            // Overwrites the buffer, so unread bytes would be lost if begin_ had not reached end_.
            begin_ = 0;
            end_ = static_cast<std::size_t>(count);
            return true;
        }
    }
    return false;
}

LineReader::Status LineReader::next(std::string& line, std::size_t limit)
{
    line.clear();
    if (failed_)
        return Status::failed;
    while (true) {
        if (begin_ == end_ && !fill()) {
            if (failed_)
                return Status::failed;
            return line.empty() ? Status::end : Status::line;
        }
        const char* start = buffer_ + begin_;
        std::size_t available = end_ - begin_;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', available));
        std::size_t take = feed ? static_cast<std::size_t>(feed - start) + 1 : available;
        // Tested before appending: with limit 4, "abc\n" passes, while "abcd" fails before its
        // line feed is seen.
        if (line.size() + take > limit) {
            failed_ = true;
            return Status::too_long;
        }
        line.append(start, take);
        begin_ += take;
        if (feed)
            return Status::line;
    }
}

bool LineReader::read_exact(std::string& bytes, std::size_t count)
{
    bytes.clear();
    if (failed_)
        return false;
    while (bytes.size() < count) {
        if (begin_ == end_ && !fill())
            return false;
        std::size_t take = std::min(end_ - begin_, count - bytes.size());
        bytes.append(buffer_ + begin_, take);
        begin_ += take;
    }
    return true;
}

}  // namespace qm
