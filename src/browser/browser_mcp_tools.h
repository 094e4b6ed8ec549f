#pragma once
// What the browser tool server tells its clients about itself: its twelve
// tools with their input schemas, and its initialize result with the
// instructions for the agent.

#include <boost/json/fwd.hpp>

#include <string_view>

namespace qm {

// The instructions of the browser tool server's initialize result.
extern const std::string_view BROWSER_MCP_INSTRUCTIONS;

// The tools of "tools/list", in their fixed order: each {name, description,
// inputSchema}.
boost::json::array browser_mcp_tools();

// The "initialize" result: the protocol version the client asked for (a
// string of at most 64 bytes), else "2024-11-05".
boost::json::object browser_mcp_initialize_result(const boost::json::value& params);

}  // namespace qm
