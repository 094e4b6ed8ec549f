#pragma once
// The one text block of a turn's `session/prompt`: who the agent is, its
// memory, the recent conversation, the request, the local time and the
// assigned skills. Each turn is a new session, so everything travels here.

#include "common/result.h"

#include <boost/json/object.hpp>

#include <optional>
#include <string>

namespace qm {

struct AgentEnvironment;

Result<std::string, std::string> build_turn_prompt(const AgentEnvironment& environment,
                                                   const boost::json::object& settings, const std::string& message,
                                                   const std::optional<std::string>& group_id);

}  // namespace qm
