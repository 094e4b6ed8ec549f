#pragma once
// The tools a personal agent calls back into the application during a turn:
// its memory, the routines of its conversation, the other agents, and what
// it shows beside the chat.

#include "common/result.h"
#include "personal_agents/agent_service.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

namespace qm {

struct AgentEnvironment;

inline constexpr std::size_t MAX_MEMORY_FILE = 128'000;

// What a turn's tools know of their conversation.
struct ToolContext {
    std::shared_ptr<AgentService> service;
    const AgentEnvironment* environment = nullptr;
    boost::json::object agent;
    std::optional<std::string> group_id;
    int depth = 0;
    StopFlag turn_stop;
    // Consultations started by this turn so far.
    int message_calls = 0;
};

// Runs `{"name", "arguments"}`: the tool's value, or its message.
Result<boost::json::value, std::string> run_agent_tool(ToolContext& context, const boost::json::value& request);

}  // namespace qm
