#pragma once
// Claude Code's stream JSON (one object per line: "system", "assistant",
// "user", "result", "stream_event", "error", …) as provider events.

#include "run_events/provider_event.h"

#include "common/result.h"

#include <boost/json/value.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The message id of the open message of each stream scope: a sub-agent's
// "parent_tool_use_id", else "root". Streamed fragments of one content block
// share an item id through it. One per output stream.
using ClaudeMessageScopes = std::map<std::string, std::string, std::less<>>;

// One line of at most MAX_PROVIDER_LINE_BYTES; at least one event for every
// line that holds JSON.
Result<std::vector<ProviderEvent>, ProviderLineError> parse_claude_stream_event(std::string_view line,
                                                                                ClaudeMessageScopes& scopes);

// The same for a line already read as JSON (the dispatcher's path, which
// spares writing and reading the value again).
std::vector<ProviderEvent> parse_claude_stream_value(const boost::json::value& value, ClaudeMessageScopes& scopes);

// The event of one tool call: `message` holds exactly one "tool_use" block.
ProviderEvent parse_claude_message_content(const boost::json::value& message);

// Lines of a text as Claude's and OpenCode's file tools count them: CR LF is
// one line feed, a final line feed starts no line, an empty text has none.
std::int64_t count_text_lines(std::string_view text);

// Lines added and removed when `old_text` becomes `new_text`, as a line
// diff counts them (the lines both share are neither).
struct LineChangeCounts {
    std::int64_t additions = 0;
    std::int64_t deletions = 0;
};
LineChangeCounts count_changed_lines(std::string_view old_text, std::string_view new_text);

}  // namespace qm
