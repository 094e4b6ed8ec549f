#pragma once
// The chat log of an agent (and of a group): one compact JSON record per
// line in `chat.jsonl`, only ever appended. Tool calls are appended again
// each time they change; reading folds them into their latest state.

#include "common/result.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class AgentService;

inline constexpr std::size_t CHAT_READ_WINDOW = 2'097'152;
inline constexpr std::size_t CHAT_READ_RECORDS = 400;

// Appends to the agent's log (and the group's), refreshes `updatedAt` and
// `preview` of their settings under the store lock, then announces the
// record once through the message sink.
Result<void, std::string> append_chat_record(AgentService& service, const std::filesystem::path& data_directory,
                                             const std::string& agent_id, const std::optional<std::string>& group_id,
                                             const boost::json::object& record);

// At most the last 400 records of the last 2 MiB, tool calls folded; a
// missing log is empty.
Result<boost::json::array, std::string> read_chat_log(const std::filesystem::path& path);

// The first `max` characters and "\n… truncated" when longer.
std::string clip_text(std::string_view text, std::size_t max);

// The next version of a tool call's activity record, or none without a
// `toolCallId`.
std::optional<boost::json::object> record_tool_activity(const boost::json::object* previous,
                                                        const boost::json::object& update,
                                                        const boost::json::object& settings);

}  // namespace qm
