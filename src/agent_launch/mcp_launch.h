#pragma once
// The tool servers offered to an agent the application launches: its own
// browser tool server (the application's executable with the browser switch)
// and the user's connector servers, with their checks and the environment
// the agent process needs for them.

#include <boost/json/fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::string_view BROWSER_MCP_SWITCH = "--quillmarrow-browser-mcp";
inline constexpr std::string_view BROWSER_MCP_SERVER = "quillmarrow_browser";

// One connector tool server.
struct PluginMcpServer {
    std::string name;
    // "http" for a server reached by URL; anything else is started as a process.
    std::string transport;
    std::vector<std::string> args;
    std::optional<std::string> command;
    std::optional<std::string> url;
    // The variable that carries the bearer token; configurations name it, never
    // the token.
    std::optional<std::string> bearer_environment;
    std::optional<std::string> bearer_token;
    bool auto_approve = false;
};

struct BrowserMcpLaunch {
    std::string executable;
    // The browser broker's state file.
    std::string state_file;
    // A version-4 UUID.
    std::string session;
    // The working directory of the agent.
    std::string root;
    std::vector<PluginMcpServer> servers;
};

// Paths absolute, UTF-8, at most 4,096 bytes, without NUL, CR, LF or a ".."
// component; the session a version-4 UUID of the standard variant.
bool validate_browser_mcp_launch(const BrowserMcpLaunch& launch);

// A launch without connectors, or none when it would not be valid.
std::optional<BrowserMcpLaunch> new_browser_mcp_launch(std::string executable, std::string state_file,
                                                       std::string session, std::string root);

// Adds the connectors; false (and nothing added) when one cannot be expressed
// in an agent's configuration.
bool attach_plugin_mcp_servers(BrowserMcpLaunch& launch, const std::vector<PluginMcpServer>& servers);

// The single argument of the browser switch; none when the executable is not
// UTF-8.
std::optional<std::vector<std::string>> browser_mcp_arguments(std::string_view executable);

// QUILLMARROW_BROWSER_ROOT, _SESSION and _STATE_FILE.
std::optional<std::map<std::string, std::string>> browser_mcp_base_environment(const BrowserMcpLaunch& launch);

// The base variables plus each connector's bearer variable with its token:
// what the agent process must carry.
std::optional<std::map<std::string, std::string>> browser_mcp_environment(const BrowserMcpLaunch& launch);

// At most 4,096 bytes, without NUL, CR or LF.
bool is_safe_mcp_argument(std::string_view text);

// A connection's tool-server name, the same at every launch:
// "quillmarrow_<plugin>__<digest>" with the plugin id lower-cased, every
// character but ASCII letters and digits made "_", outer "_" removed and cut
// to 36 characters (or "quillmarrow_<digest>" when nothing is left), and the
// first 20 hexadecimal digits of the connection id's SHA-256.
std::string plugin_mcp_server_name(std::string_view plugin_id, std::string_view connection_id);

// The connectors as a personal agent's session request lists them (members
// in ascending key order); these carry the token itself in their header.
boost::json::array acp_plugin_mcp_servers(const std::vector<PluginMcpServer>& servers);

}  // namespace qm
