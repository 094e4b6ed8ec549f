#pragma once
// The pieces of a terminal's output side that need no registry: the retained
// output with its offsets, the window-title and mark tracking of Codex
// terminals, the prompt scan and the Codex update check.

#include "terminals/terminal.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The last RETAINED_OUTPUT_BYTES of everything appended, whole characters
// (more while a reader has not read it: see `append`). Offsets count every
// byte ever appended and never go back.
class OutputBuffer {
public:
    OutputBuffer() = default;
    // Starts at `base_offset` with `initial` (cut to the retained size).
    OutputBuffer(std::uint64_t base_offset, std::string_view initial);

    std::string_view text() const { return std::string_view(data_).substr(start_); }
    std::size_t size() const { return data_.size() - start_; }
    std::uint64_t base_offset() const { return base_; }
    std::uint64_t end_offset() const { return base_ + size(); }

    // Appends `text` and keeps the last `retained` bytes (at least
    // RETAINED_OUTPUT_BYTES, at most MAX_OUTPUT_READ_BYTES).
    void append(std::string_view text, std::size_t retained = RETAINED_OUTPUT_BYTES);

private:
    void trim(std::size_t retained);

    // The retained text is data_[start_..]; the front is compacted away only
    // once it is as large as the retained text, so that a stream of small
    // chunks does not move the whole text each time.
    std::string data_;
    std::size_t start_ = 0;
    std::uint64_t base_ = 0;
};

// A change of the agent session id that a title or mark announced.
struct SessionIdUpdate {
    enum class Kind { none, clear, set };
    Kind kind = Kind::none;
    std::string id;
};

// Follows the escape strings (ESC ] … BEL or ESC \) of the output: Codex
// window titles carry the session id and a readable name, and two marks end
// the session.
class TitleTracker {
public:
    // Walks `text` (valid UTF-8); returns the name of the last title that
    // offers one (only when `name_locked` is false). Session-id changes
    // accumulate until taken.
    std::optional<std::string> feed(std::string_view text, bool name_locked);
    SessionIdUpdate take_session_update();

private:
    void end_string(bool name_locked, std::optional<std::string>& candidate);

    bool collecting_ = false;
    std::string collected_;
    bool escape_seen_ = false;
    SessionIdUpdate pending_;
};

// The text itself when it is a UUID; the part before "..." of a 27- to
// 38-byte text whose part, padded with "0" to 36 characters, is a UUID (an
// abbreviated id); otherwise none.
std::optional<std::string> recognize_session_id(std::string_view text);

// waiting_input when the last 4,000 bytes of `since_input` hold a waiting
// phrase (any letter case), otherwise running.
TerminalStatus scan_prompt(std::string_view since_input);

// true when the last 4,000 bytes of a Codex terminal's output announce an
// update.
bool codex_update_announced(std::string_view output);

}  // namespace qm
