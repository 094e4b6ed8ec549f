#pragma once
// Tool-server configuration for the agent programs that take it on their
// command line or in an environment variable: Codex (-c overrides), Claude
// Code (--mcp-config, --allowedTools), OpenCode and Kilo Code (their
// configuration-content variables), GitHub Copilot CLI, Goose and Amp.

#include "agent_launch/mcp_launch.h"
#include "agents/agent_kind.h"

#include <boost/json/object.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::array<std::string_view, 12> BROWSER_TOOL_NAMES = {
    "browser_open", "browser_open_external", "browser_snapshot", "browser_click", "browser_type",    "browser_key",
    "browser_move", "browser_scroll",        "browser_resize",   "browser_wait",  "browser_console", "browser_close",
};

// One connector in an `mcpServers` object. An http connector names its bearer
// variable ("Bearer ${NAME}"), never the token.
boost::json::object mcp_server_entry_json(const PluginMcpServer& server);

// {"mcpServers": {"quillmarrow_browser": …, connectors…}}; none when the
// executable or a browser path is not UTF-8.
std::optional<boost::json::object> standard_mcp_servers_json(const BrowserMcpLaunch& launch);

// One connector in OpenCode's (and Kilo Code's) configuration, in its plain
// form or its `servers` form; never with an environment.
boost::json::object opencode_plugin_mcp_entry(const PluginMcpServer& server, bool servers_form);

// "mcp__quillmarrow_browser__<tool>" for the twelve browser tools, then
// "mcp__<name>__*" for each auto-approved connector.
std::vector<std::string> claude_allowed_tools(const std::vector<PluginMcpServer>& servers);

// `base` with the browser server and the connectors added under `mcp` (or
// `mcp.servers` when the base uses that form); none when it cannot be built.
std::optional<boost::json::object> opencode_mcp_config_json(const BrowserMcpLaunch& launch, boost::json::object base);

// Sets KILO_CONFIG_CONTENT (merged over a present value, which must be a JSON
// object or null) and the browser variables; false when not configured.
bool kilo_config_content_env(const BrowserMcpLaunch& launch, std::map<std::string, std::string>& environment);

// Codex, Claude Code, OpenCode and Kilo Code: adds their overrides to the
// arguments and their variables (with the browser and bearer variables) to
// the environment, in place. `lookup` is where OpenCode's existing
// configuration is read. false: not configured; the launch must then be
// dropped, since variables may already have been added.
bool apply_mcp_cli_configuration(AgentKind kind, std::vector<std::string>& arguments,
                                 std::map<std::string, std::string>& environment, const BrowserMcpLaunch& launch,
                                 const std::map<std::string, std::string>& lookup);

// GitHub Copilot CLI, Goose and Amp: the arguments that carry the
// configuration; the caller adds browser_mcp_environment to the agent.
std::optional<std::vector<std::string>> inline_mcp_config_arguments(AgentKind kind, const BrowserMcpLaunch& launch);

// The command and its arguments, each quoted for a POSIX shell, joined by
// spaces; none when empty, when a part holds NUL, CR or LF, or when too long.
std::optional<std::string> goose_extension_command(const std::string& command,
                                                   const std::vector<std::string>& arguments);

}  // namespace qm
