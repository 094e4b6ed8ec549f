#pragma once
// The per-turn loopback endpoint that the personal-agent tool server of a
// turn's runtime forwards its tool calls to. It listens on 127.0.0.1 at a
// port the system chooses and accepts only requests that carry the turn's
// token.

#include "common/result.h"
#include "personal_agents/agent_service.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace qm {

struct AgentEnvironment;

class AgentToolEndpoint {
public:
    virtual ~AgentToolEndpoint() = default;
    virtual int port() const = 0;
    // A fresh version-4 UUID; never logged.
    virtual const std::string& token() const = 0;
};

// A request's head must arrive in full within this time of the connection's
// acceptance (or the end of its previous answer). Heads are read on all
// connections at once, and when every place is taken the connection that has
// waited longest for its head makes room, so a client that stalls or
// trickles holds only its own connection.
inline constexpr std::chrono::milliseconds AGENT_TOOL_HEAD_DEADLINE = std::chrono::seconds(5);

// Binds the listener and starts its thread; the endpoint stops and joins it
// when destroyed, or when the turn's stop flag is raised.
Result<std::unique_ptr<AgentToolEndpoint>, std::string> start_agent_tool_endpoint(
    AgentService& service, const AgentEnvironment& environment, const boost::json::object& settings,
    const std::optional<std::string>& group_id, int depth, const StopFlag& turn_stop,
    std::chrono::milliseconds head_deadline = AGENT_TOOL_HEAD_DEADLINE);

}  // namespace qm
