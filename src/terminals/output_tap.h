#pragma once
// A copy of everything a terminal's reader decodes, for one consumer that
// must see every byte (an agent run's monitor). The terminal keeps only the
// last RETAINED_OUTPUT_BYTES for its readers; a tap keeps what its consumer
// has not taken yet, up to its own bound, so that a consumer which stores
// and parses more slowly than the program writes falls behind instead of
// losing output. Past the bound the newest text is dropped and counted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// What a tap holds at most before it drops output.
inline constexpr std::size_t TERMINAL_OUTPUT_TAP_BYTES = 64 * 1024 * 1024;

class TerminalOutputTap {
public:
    explicit TerminalOutputTap(std::size_t limit_bytes = TERMINAL_OUTPUT_TAP_BYTES);
    TerminalOutputTap(const TerminalOutputTap&) = delete;
    TerminalOutputTap& operator=(const TerminalOutputTap&) = delete;

    // From the terminal's reader: whole characters, never waits. Text that
    // does not fit the bound is counted as lost.
    void append(std::string_view text);
    // No more output will come (the reader ended or the terminal is gone).
    void close();

    struct Taken {
        // Whole appended pieces in order, at most `max_bytes` unless a single
        // piece is larger.
        std::string data;
        // Bytes dropped since the previous take.
        std::uint64_t lost_bytes = 0;
        // Closed and nothing left after this take.
        bool finished = false;
    };
    // Waits up to `wait` for output or the close, then takes what is there.
    Taken take(std::size_t max_bytes, std::chrono::milliseconds wait);

    std::size_t pending_bytes() const;

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> pieces_;
    std::size_t bytes_ = 0;
    std::uint64_t lost_ = 0;
    bool closed_ = false;
};

}  // namespace qm
