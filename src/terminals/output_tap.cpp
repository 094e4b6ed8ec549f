/*
 * Hands terminal output to a consumer through a bounded queue of text pieces. The appending side
 * does not wait for room: what does not fit is dropped and counted. The taking side waits on a
 * condition variable, and one mutex guards the queue, its byte count, the loss count and the
 * closed flag.
 */
#include "terminals/output_tap.h"

namespace qm {

TerminalOutputTap::TerminalOutputTap(std::size_t limit_bytes) : limit_(limit_bytes) {}

void TerminalOutputTap::append(std::string_view text)
{
    if (text.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        // A piece goes in whole or not at all, so a drop does not split a character; a later,
        // smaller piece may still fit.
        if (bytes_ + text.size() > limit_) {
            lost_ += text.size();
            return;
        }
        // Small reads are joined so that a burst of them is few pieces.
        if (!pieces_.empty() && pieces_.back().size() + text.size() <= 16 * 1024)
            pieces_.back().append(text);
        else
            pieces_.emplace_back(text);
        bytes_ += text.size();
    }
    ready_.notify_one();
}

void TerminalOutputTap::close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

TerminalOutputTap::Taken TerminalOutputTap::take(std::size_t max_bytes, std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return closed_ || !pieces_.empty() || lost_ > 0; });
    Taken taken;
    // The first piece is taken whatever its size; otherwise one larger than max_bytes would block
    // the queue for good.
    while (!pieces_.empty() && (taken.data.empty() || taken.data.size() + pieces_.front().size() <= max_bytes)) {
        if (taken.data.empty())
            taken.data = std::move(pieces_.front());
        else
            taken.data.append(pieces_.front());
        pieces_.pop_front();
    }
    bytes_ -= taken.data.size();
    taken.lost_bytes = std::exchange(lost_, 0);
    // After the close, a take that max_bytes cut short still reports false, so the consumer has to
    // go on taking until this is true.
    taken.finished = closed_ && pieces_.empty();
    return taken;
}

std::size_t TerminalOutputTap::pending_bytes() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace qm
