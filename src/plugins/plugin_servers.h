#pragma once
// The connectors assigned to an agent, as the tool servers its launch offers:
// the stored connections and how each becomes a PluginMcpServer.

#include "agents/launch/mcp_launch.h"
#include "common/result.h"
#include "plugins/plugin_connection.h"
#include "storage/storage_error.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Database;

// Every connection, by name without regard to case; a stored configuration
// that is not a JSON object fails the load.
Result<std::vector<PluginConnection>, StorageError> load_plugin_connections(Database& database);

// Whether an id of the list names none of the connections.
bool has_unknown_plugin_id(const std::vector<std::string>& ids, const std::vector<PluginConnection>& connections);

// "QUILLMARROW_MCP_BEARER_" and the connection id, "-" made "_" and letters
// upper-cased.
std::string plugin_bearer_variable(std::string_view connection_id);

// The stored bearer token of a connection, if any.
using BearerTokenLookup = std::function<std::optional<std::string>(const std::string& connection_id)>;

// The servers of the connections that are enabled, connected and not denied,
// in their order. A remote connection is offered as an http entry at its
// https (or loopback http) URL of at most 2,048 characters, with its bearer
// variable when it signs in with a token; connections whose server needs a
// side mode of the application (the built-in mail and video connectors,
// OAuth sign-in) are left out until those exist. autoApprove: never without
// `auto_approval`, always with `yolo` too, else for the "allow" policy.
std::vector<PluginMcpServer> build_plugin_mcp_servers(const std::vector<PluginConnection>& connections,
                                                      bool auto_approval, bool yolo,
                                                      const BearerTokenLookup& bearer_token);

}  // namespace qm
