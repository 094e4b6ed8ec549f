#pragma once
// The output pipes of an agent process: line framing of standard output into
// parsed agent messages sent to the runtime, and standard error kept as a
// short tail or drained, so that a chatty agent never blocks on a full pipe.

#include "common/channel.h"
#include "common/guarded.h"
#include "common/unique_fd.h"
#include "run_events/provider_event.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm {

// A line holds at most this many bytes, its line feed included.
inline constexpr std::size_t MAX_THREAD_OUTPUT_LINE = 1'048'576;
inline constexpr std::size_t STDERR_TAIL_BYTES = 16'384;
inline constexpr std::size_t BOUNDED_DRAIN_BYTES = 65'536;

// One parsed agent message and the agent's session id when the line named one.
struct ReaderResult {
    ProviderEvent message;
    std::optional<std::string> session_id;
};

// Why a reader stopped (or, for a refused line of OpenCode and the generic
// family, skipped a line).
enum class ReaderEndReason { line_too_long, read_failed, refused };
struct ReaderEnd {
    ReaderEndReason reason;
};

using ReaderMessage = std::variant<ReaderResult, ReaderEnd>;
using ReaderChannel = Channel<ReaderMessage>;

// Claude Code's stream: a refused line ends the reader.
void read_claude_stdout(UniqueFd pipe, ReaderChannel::Producer sender);
// OpenCode's stream: a refused line is reported and skipped.
void read_opencode_stdout(UniqueFd pipe, ReaderChannel::Producer sender);
// The generic family: blank lines are skipped, plain text is a message.
void read_generic_stdout(UniqueFd pipe, ReaderChannel::Producer sender);

using StderrTail = Guarded<std::string>;

// Keeps the last 16 KiB of the stream in `tail`.
void keep_stderr_tail(UniqueFd pipe, std::shared_ptr<StderrTail> tail);
// Reads and discards to the end of the stream (or a read error).
void drain_pipe_to_end(UniqueFd pipe, std::size_t chunk_size);
// Reads and discards until 64 KiB have gone by, then closes the pipe.
void drain_pipe_bounded(UniqueFd pipe);

// The readable text of a Claude stderr tail: escape sequences and control
// characters (but tab and line feed) removed, trimmed, at most 2,048 bytes.
std::string clean_stderr_text(std::string_view tail);

}  // namespace qm
