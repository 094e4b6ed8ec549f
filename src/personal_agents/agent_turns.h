#pragma once
// A turn: one message handled by one agent. The message is logged, a
// runtime process answers it over the Agent Client Protocol on a thread of
// its own, and the answer or the failure is logged. At most eight turns run
// at once, one per agent.

#include "common/result.h"
#include "personal_agents/agent_service.h"

#include <boost/json/object.hpp>

#include <future>
#include <optional>
#include <string>

namespace qm {

struct AgentEnvironment;

inline constexpr std::size_t MAX_RUNNING_TURNS = 8;
inline constexpr std::size_t MAX_AGENT_MESSAGE_BYTES = 32'000;

// The reply text, or the error text, once the turn is over.
using TurnResult = std::future<Result<std::string, std::string>>;

// Registers the turn, logs the incoming message and starts the turn thread;
// returns at once. `peer` is the consulting agent's settings for a
// consultation (role "exchange"), none for the user's message.
Result<TurnResult, std::string> start_agent_turn(const std::shared_ptr<AgentService>& service,
                                                 const AgentEnvironment& environment, const std::string& agent_id,
                                                 const std::string& message, const std::optional<std::string>& group_id,
                                                 int depth, const std::optional<boost::json::object>& peer);

}  // namespace qm
