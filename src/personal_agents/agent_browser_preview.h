#pragma once
// What a personal agent's browser shows while its turn runs: the current
// address and a JPEG screenshot of the agent's browser view, or null when
// the agent is idle, its turn has no browser session or the session has no
// live view. Failures are sentences for the user.

#include "common/result.h"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>

namespace qm {

class AgentService;
struct AgentEnvironment;

struct AgentBrowserPreview {
    std::string image_base64;
    std::string url;
};
BOOST_DESCRIBE_STRUCT(AgentBrowserPreview, (), (image_base64, url))

// Without the environment's view capture no view can be live.
Result<std::optional<AgentBrowserPreview>, std::string> agent_browser_preview(AgentService& service,
                                                                              const AgentEnvironment& environment,
                                                                              const std::string& id);

}  // namespace qm
