#pragma once
// The one entry of the user interface into personal agents: a request that
// names an operation and carries its arguments. Every failure is a sentence
// for the user.

#include "common/result.h"

#include <boost/json/value.hpp>

#include <memory>
#include <string>

namespace qm {

class AgentService;
struct AgentEnvironment;

inline constexpr std::size_t MAX_AGENT_REQUEST_BYTES = 64'000;

Result<boost::json::value, std::string> handle_personal_agent_request(const std::shared_ptr<AgentService>& service,
                                                                      const AgentEnvironment& environment,
                                                                      const boost::json::value& request);

// The detail of one agent: its list entry, the conversation with the reply
// still streaming, the pending approval, approvals of the agents it
// consulted, and what it presents.
Result<boost::json::value, std::string> personal_agent_detail(AgentService& service,
                                                              const AgentEnvironment& environment,
                                                              const std::string& id);

}  // namespace qm
