#pragma once
// The tool servers an agent launch offers for the connections bound to its
// target. A connection whose secret the application holds (Gmail, YouTube,
// remote OAuth, remote bearer) is offered as the application's own
// executable in a side mode that reads the keychain itself, so no token ever
// reaches an agent's configuration, command line or environment.
//
// Callers: agent runs (their two launch options), agent terminals and thread
// turns (allow_auto_approve true, approve_all false), personal agents
// (false, false).

#include "agent_launch/mcp_launch.h"
#include "platform/keychain/keychain.h"
#include "plugins/plugin_connection.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::string_view YOUTUBE_MCP_SWITCH = "--quillmarrow-youtube-mcp";
inline constexpr std::string_view GMAIL_MCP_SWITCH = "--quillmarrow-gmail-mcp";
inline constexpr std::string_view REMOTE_OAUTH_MCP_SWITCH = "--quillmarrow-remote-oauth-mcp";
inline constexpr std::string_view REMOTE_BEARER_MCP_SWITCH = "--quillmarrow-remote-bearer-mcp";

struct ConnectorLaunchContext {
    // The application's executable; none when its path is not UTF-8, which
    // leaves out every side-mode entry.
    std::optional<std::string> executable;
    // The launch's workspace root.
    std::string workspace_root;
    bool allow_auto_approve = false;
    bool approve_all = false;
};

// A connection's tool-server name (see plugin_mcp_server_name).
std::string connector_server_name(const PluginConnection& connection);

// The entry of the next qualifying connection of `remaining`, consuming it
// and every connection before it that does not qualify; none when the
// sequence is used up. Reads the keychain for the readiness rules.
std::optional<PluginMcpServer> next_connector_server_entry(std::span<const PluginConnection>& remaining,
                                                           const Keychain& keychain,
                                                           const ConnectorLaunchContext& context);

// Every entry, in the order of the connections.
std::vector<PluginMcpServer> connector_server_entries(const std::vector<PluginConnection>& connections,
                                                      const Keychain& keychain, const ConnectorLaunchContext& context);

// Why a connection the user set up is never offered to an agent, in the
// user's words; none when nothing in its configuration leaves it out. A
// bearer token is relayed only to a public HTTPS address.
std::optional<std::string> connector_left_out_note(const PluginConnection& connection);

// An http URL that an agent may be given directly: 8 to 2,048 bytes after
// "https://", or 17 or more after "http://127.0.0.1:" or "http://localhost:",
// without NUL, CR or LF.
bool is_direct_connector_url(std::string_view url);

}  // namespace qm
