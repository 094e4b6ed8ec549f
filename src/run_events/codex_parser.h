#pragma once
// Codex's two JSON dialects, one object per line: the event stream of a
// non-interactive run ("thread.started", "item.completed", …) and the
// JSON-RPC messages of its app server ("item/agentMessage/delta", responses).

#include "run_events/provider_event.h"

#include "common/result.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace qm {

Result<ProviderEvent, ProviderLineError> parse_codex_event(std::string_view line);
// The same for a line already read as JSON.
ProviderEvent parse_codex_value(const boost::json::value& value);
// The same for a value that already went through `redact_secret_values`
// (or the canonical walker, which follows the same rule).
ProviderEvent parse_redacted_codex_value(const boost::json::value& value);

// The token usage that an event-stream "turn.completed" carries, which the
// one event of the line cannot hold; nothing for any other line.
std::optional<ProviderEvent> codex_turn_usage(const boost::json::value& value);

// {"item": {...}} describing a command (bounded copies of its command,
// working folder, actions and output) or a file change (at most 64 changes
// with line counts); `default_status` when the item has no usable status.
boost::json::object codex_command_payload(const boost::json::value& source, std::string_view default_status);
boost::json::object codex_file_change_payload(const boost::json::value& source, std::string_view default_status);

// Added and removed lines of a unified diff; without a hunk header a new
// file's text counts as added and a deleted file's as removed.
struct DiffLineCounts {
    std::int64_t additions = 0;
    std::int64_t deletions = 0;
};
DiffLineCounts count_diff_lines(std::string_view diff, std::string_view kind);

}  // namespace qm
