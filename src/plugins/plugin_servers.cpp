#include "plugins/plugin_servers.h"

#include "common/json/json_text.h"
#include "common/text.h"
#include "storage/database.h"
#include "storage/stored_json.h"

#include <boost/json.hpp>

#include <algorithm>

namespace qm {

namespace {

constexpr std::size_t MAX_CONNECTOR_URL = 2'048;

std::optional<std::string> configuration_text(const PluginConnection& connection, const char* key)
{
    const auto* value = connection.configuration.if_contains(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return std::string(value->get_string());
}

bool is_offered_url(std::string_view url)
{
    return url.size() <= MAX_CONNECTOR_URL && !has_nul_or_line_break(url) &&
           (url.starts_with("https://") || url.starts_with("http://127.0.0.1:") ||
            url.starts_with("http://localhost:"));
}

}  // namespace

Result<std::vector<PluginConnection>, StorageError> load_plugin_connections(Database& database)
{
    auto guard = TRY(lock_storage(database));
    auto rows = TRY(guard->prepare_cached(
        "SELECT id, plugin_id, name, transport, configuration_json, connected, enabled, tool_policy "
        "FROM plugin_connections ORDER BY lower(name), id"));
    std::vector<PluginConnection> connections;
    while (TRY(rows.step())) {
        PluginConnection connection;
        connection.id = TRY(rows.text(0));
        connection.plugin_id = TRY(rows.text(1));
        connection.name = TRY(rows.text(2));
        connection.transport = TRY(rows.text(3));
        auto configuration = parse_optional_json(TRY(rows.text(4)));
        if (!configuration || !configuration->is_object())
            return tl::unexpected(StorageError::json("a connection's configuration is not a JSON object"));
        connection.configuration = std::move(configuration->get_object());
        connection.connected = TRY(rows.int64(5)) != 0;
        connection.enabled = TRY(rows.int64(6)) != 0;
        connection.tool_policy = TRY(rows.text(7));
        connections.push_back(std::move(connection));
    }
    return connections;
}

bool has_unknown_plugin_id(const std::vector<std::string>& ids, const std::vector<PluginConnection>& connections)
{
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return std::none_of(connections.begin(), connections.end(),
                            [&](const PluginConnection& connection) { return connection.id == id; });
    });
}

std::string plugin_bearer_variable(std::string_view connection_id)
{
    std::string name = "QUILLMARROW_MCP_BEARER_";
    for (char c : connection_id)
        name += c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return name;
}

std::vector<PluginMcpServer> build_plugin_mcp_servers(const std::vector<PluginConnection>& connections,
                                                      bool auto_approval, bool yolo,
                                                      const BearerTokenLookup& bearer_token)
{
    std::vector<PluginMcpServer> servers;
    for (const auto& connection : connections) {
        if (!connection.enabled || !connection.connected || connection.tool_policy == "deny" ||
            connection.transport != "http")
            continue;
        auto url = configuration_text(connection, "url");
        auto mode = configuration_text(connection, "authMode").value_or("none");
        if (!url || !is_offered_url(*url) || (mode != "none" && mode != "bearer"))
            continue;
        PluginMcpServer server;
        server.name = plugin_mcp_server_name(connection.plugin_id, connection.id);
        server.transport = "http";
        server.url = std::move(*url);
        if (mode == "bearer") {
            server.bearer_environment = plugin_bearer_variable(connection.id);
            if (bearer_token)
                server.bearer_token = bearer_token(connection.id);
        }
        server.auto_approve = auto_approval && (yolo || connection.tool_policy == "allow");
        servers.push_back(std::move(server));
    }
    return servers;
}

}  // namespace qm
