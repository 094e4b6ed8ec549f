#pragma once
// One short timeline entry per finished tool call of an agent ("Ran
// command", "Edited file", …), read from Claude's stream, OpenCode's
// "tool_use" events and Codex's "item.completed" events.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct ToolActivity {
    // Lower case, "-" made "_"; at most 120 bytes of letters, digits, "_"
    // and "."; "tool" when the name is anything else.
    std::string tool;
    // 1 to 4,096 bytes, credentials replaced.
    std::optional<std::string> command;
    std::optional<std::string> file_path;
    std::string summary;
    bool failed = false;

    friend bool operator==(const ToolActivity&, const ToolActivity&) = default;
};

// One per run, owned by its monitor. Memory is bounded: 4,096 pending
// calls, 4,096 reported ids of at most 160 bytes.
struct ToolActivityTracker {
    std::map<std::string, ToolActivity, std::less<>> pending;
    std::set<std::string, std::less<>> completed_ids;
    // Set once any line was a JSON object reporting an agent failure.
    bool failed = false;
    // The unfinished last line of raw output, kept for the next chunk.
    std::string carried_line;
};

// The tool calls that one trimmed line of output finishes, in order.
std::vector<ToolActivity> summarize_tool_activity(ToolActivityTracker& tracker, std::string_view line);

// The same for a raw chunk of output: its complete lines, and its last
// unfinished line when that already reads as a finished call; an unfinished
// JSON object is carried over to the next chunk (at most 1,048,576 bytes).
std::vector<ToolActivity> summarize_tool_activity_chunk(ToolActivityTracker& tracker, std::string_view chunk);

// "agent.tool.failed" or "agent.tool.completed".
std::string_view tool_activity_timeline_type(const ToolActivity& activity);

}  // namespace qm
