#pragma once
// Signing in to a remote connector inside an agent program: every agent keeps
// its own tool-server credentials, so each one is started once with the
// connector declared and its own sign-in flow opened. Also the connector
// entries that Codex takes as configuration.

#include "agent_launch/mcp_config_files.h"
#include "agent_launch/mcp_launch.h"
#include "agents/agent_kind.h"
#include "plugins/plugin_connection.h"

#include <boost/json/object.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct PluginAuthorizationCommand {
    // The agent's arguments; the caller resolves the program.
    std::vector<std::string> arguments;
    // One sentence for the user.
    std::string instructions;
    std::string server_name;
    // Added to the agent's environment (OpenCode only).
    std::map<std::string, std::string> environment;
    // Gemini CLI and Cursor: the settings file written for the sign-in, put
    // back when released.
    std::shared_ptr<ConfigFileGuard> settings_guard;
};

// Codex, Claude Code, OpenCode, Gemini CLI and Cursor, for a connected and
// enabled http connection whose configuration signs in with OAuth at an
// https (or loopback http) URL; none for anything else. Nothing is written
// unless every check passed.
std::optional<PluginAuthorizationCommand> plugin_oauth_agent_command(AgentKind agent,
                                                                     const PluginConnection& connection,
                                                                     const std::filesystem::path& directory);

// Adds (or replaces) the connector's entry under `mcpServers` of the JSON
// settings file at `relative` below `directory`, keeping everything else.
std::shared_ptr<ConfigFileGuard> write_connector_settings_file(const std::filesystem::path& directory,
                                                               const std::filesystem::path& relative,
                                                               const PluginMcpServer& server);

// One member per server by name (the later of two with one name wins): url
// or command and args, bearer_token_env_var when named, and
// default_tools_approval_mode "approve" when approved.
boost::json::object codex_mcp_servers_config(const std::vector<PluginMcpServer>& servers);

}  // namespace qm
