#pragma once
// The Pi agent takes tool servers only through extension modules: the module
// written for a Pi launch offers the browser tools and the connectors' tools
// as Pi tools, with its configuration filled in.

#include "agent_launch/mcp_launch.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::string_view PI_CONFIGURATION_PLACEHOLDER = "/* QUILLMARROW_CONFIGURATION */";
// Room for the module itself on top of its configuration.
inline constexpr std::size_t PI_SCRIPT_ALLOWANCE = 32'768;

// The module, with its one placeholder.
std::string_view pi_browser_extension_script();

// [{name, transport, command, args, url, bearerEnvironment, autoApprove}],
// absent values as null; never the token.
boost::json::array mcp_servers_to_json(const std::vector<PluginMcpServer>& servers);

// The configuration as compact JSON with sorted keys: args, command, env,
// externalServers, instructions, root, tools; none when a member cannot be
// formed or the text is over 32,768 bytes.
std::optional<std::string> pi_extension_configuration(const BrowserMcpLaunch& launch);

// The module with the configuration in place of its placeholder.
std::optional<std::string> pi_browser_extension_module(const BrowserMcpLaunch& launch);

}  // namespace qm
