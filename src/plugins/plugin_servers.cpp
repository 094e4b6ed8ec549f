/*
 * Turns stored connections into the server entries that agents are launched with.
 * `connector_server_entries` drains a span through `next_connector_server_entry`, which asks
 * `entry_for` about one connection at a time and skips those that give no entry. YouTube, Gmail,
 * OAuth and bearer HTTP connections become a call of the program's own executable with a mode
 * switch and the connection id, so the secret stays in the keychain and off the command line.
 * Other HTTP and stdio connections are passed on with their own URL or command.
 */
#include "plugins/plugin_servers.h"

#include "common/text.h"
#include "plugins/connector_arguments.h"
#include "plugins/plugin_credentials.h"
#include "plugins/plugin_store.h"

#include <boost/json.hpp>

namespace qm {

namespace {

// Both limits are in bytes and inclusive.
constexpr std::size_t MAX_SERVER_CONNECTOR_URL = 2'048;
constexpr std::size_t MAX_STDIO_COMMAND = 4'096;

std::optional<std::string> server_configuration_text(const PluginConnection& connection, const char* key)
{
    const auto* value = connection.configuration.if_contains(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return std::string(value->get_string());
}

// Each argument is a separate list element, so values such as a workspace path with spaces need no
// quoting here. `auto_approve` is left for `entry_for` to set.
PluginMcpServer side_mode_entry(std::string name, const std::string& executable, std::vector<std::string> args)
{
    PluginMcpServer server;
    server.name = std::move(name);
    server.transport = "stdio";
    server.command = executable;
    server.args = std::move(args);
    return server;
}

// Gives no entry, without a reason, for anything switched off, incomplete or not ready. In each
// branch the configuration is tested before the keychain, so a connection that cannot be used
// costs no keychain read.
std::optional<PluginMcpServer> entry_for(const PluginConnection& connection, const Keychain& keychain,
                                         const ConnectorLaunchContext& context)
{
    if (!connection.connected || !connection.enabled || connection.tool_policy == "deny")
        return std::nullopt;
    // With other built-ins turned away here, the plain "builtin" branch further down can only mean
    // Gmail.
    if (connection.transport == "builtin" && connection.plugin_id != "youtube" && connection.plugin_id != "gmail")
        return std::nullopt;
    auto name = connector_server_name(connection);
    // `allow_auto_approve` is the master switch: when it is false, even a tool policy of "allow"
    // gives no automatic approval. When it is true, `approve_all` lifts a connection set to "ask",
    // but not one set to "deny", which has already left above.
    const bool auto_approve = context.allow_auto_approve && (context.approve_all || connection.tool_policy == "allow");
    // Empty when `authMode` is missing. An HTTP connection then matches neither relay branch and
    // is handled as a direct one.
    const auto mode = connection.configuration.contains("authMode") ? plugin_auth_mode(connection) : std::string();
    const auto& id = connection.id;

    std::optional<PluginMcpServer> entry;
    if (connection.transport == "builtin" && connection.plugin_id == "youtube") {
        auto channel = server_configuration_text(connection, "channelId");
        auto pack = server_configuration_text(connection, "permissionPack");
        const auto& root = context.workspace_root;
        // The root must be an absolute path, and `empty()` has to come before `front()`, which is
        // undefined on an empty string.
        if (!context.executable || !channel || !valid_youtube_channel_id(*channel) || !pack ||
            !parse_youtube_permission_pack(*pack) || root.empty() || root.front() != '/' ||
            !youtube_connection_ready(keychain, connection))
            return std::nullopt;
        entry = side_mode_entry(name, *context.executable,
                                {std::string(YOUTUBE_MCP_SWITCH), "--connection", id, "--channel", *channel,
                                 "--permission", *pack, "--root", root});
    } else if (connection.transport == "builtin") {
        auto pack = server_configuration_text(connection, "permissionPack");
        // Only the presence of the pack is tested here, because `gmail_connection_ready` checks
        // its value.
        if (!context.executable || !pack || !gmail_connection_ready(keychain, connection))
            return std::nullopt;
        entry = side_mode_entry(name, *context.executable,
                                {std::string(GMAIL_MCP_SWITCH), "--connection", id, "--permission", *pack});
    } else if (connection.transport == "http" && mode == "quillmarrow-oauth") {
        if (!context.executable || !remote_oauth_connection_ready(keychain, connection))
            return std::nullopt;
        entry = side_mode_entry(name, *context.executable, {std::string(REMOTE_OAUTH_MCP_SWITCH), "--connection", id});
    } else if (connection.transport == "http" && mode == "bearer") {
        auto url = server_configuration_text(connection, "url");
        // The relay gets the address as `parse_public_https_url` returns it, not the raw
        // configuration text, so what was checked is what is used.
        auto endpoint = url ? parse_public_https_url(*url) : std::nullopt;
        if (!context.executable || !endpoint || connector_left_out_note(connection) ||
            !bearer_token_stored(keychain, connection))
            return std::nullopt;
        entry = side_mode_entry(name, *context.executable,
                                {std::string(REMOTE_BEARER_MCP_SWITCH), "--connection", id, "--endpoint", *endpoint});
    } else if (connection.transport == "http") {
        auto url = server_configuration_text(connection, "url");
        // HTTP connections of any other mode end here. The entry holds just the URL and no token,
        // and a URL whose query names a credential is refused.
        if (!url || !is_direct_connector_url(*url) || url_query_names_credential(*url))
            return std::nullopt;
        entry = PluginMcpServer{};
        entry->name = name;
        entry->transport = "http";
        entry->url = *url;
    } else if (connection.transport == "stdio") {
        auto command = server_configuration_text(connection, "command");
        if (!command || command->size() > MAX_STDIO_COMMAND || trim(*command).empty() ||
            has_nul_or_line_break(*command))
            return std::nullopt;
        // A bearer connection without its token is left out, but the token itself is not put into
        // the entry.
        if (mode == "bearer" && !bearer_token_stored(keychain, connection))
            return std::nullopt;
        entry = PluginMcpServer{};
        entry->name = name;
        entry->transport = "stdio";
        entry->command = *command;
        // Unsuitable arguments are dropped one by one and the rest keep their order: `["--port",
        // 8080]` gives only `--port`, as 8080 is a number and not a string.
        if (const auto* args = connection.configuration.if_contains("args"); args && args->is_array())
            for (const auto& arg : args->get_array())
                if (arg.is_string() && is_safe_mcp_argument(arg.get_string()))
                    entry->args.emplace_back(arg.get_string());
    } else {
        return std::nullopt;
    }
    // Set once for all branches, so a new kind of connection cannot forget it.
    entry->auto_approve = auto_approve;
    return entry;
}

}  // namespace

std::string connector_server_name(const PluginConnection& connection)
{
    return plugin_mcp_server_name(connection.plugin_id, connection.id);
}

std::optional<std::string> connector_left_out_note(const PluginConnection& connection)
{
    // No note means only that this rule does not apply. The connection may still be left out for
    // other reasons, such as a missing token or being disabled.
    if (connection.transport != "http" || !connection.configuration.contains("authMode") ||
        plugin_auth_mode(connection) != "bearer")
        return std::nullopt;
    // Loopback and private endpoints are never relayed with a token, and a
    // URL that carries a secret in its query never reaches a command line.
    constexpr std::string_view WHERE = "Left out of agent terminals, runs, threads and personal agents: ";
    auto url = server_configuration_text(connection, "url");
    auto endpoint = url ? parse_public_https_url(*url) : std::nullopt;
    if (!endpoint)
        return std::string(WHERE) +
               "a bearer token is sent only to a public HTTPS address, and this address is loopback, private or "
               "plain HTTP.";
    // Looks at the parsed address, the same text that would become the `--endpoint` argument.
    if (url_query_names_credential(*endpoint))
        return std::string(WHERE) +
               "its address carries a credential in its query, which would show on a command line.";
    return std::nullopt;
}

bool is_direct_connector_url(std::string_view url)
{
    if (url.size() > MAX_SERVER_CONNECTOR_URL || has_nul_or_line_break(url))
        return false;
    if (url.starts_with("https://"))
        return url.size() >= 8;
    return url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:");
}

std::optional<PluginMcpServer> next_connector_server_entry(std::span<const PluginConnection>& remaining,
                                                           const Keychain& keychain,
                                                           const ConnectorLaunchContext& context)
{
    while (!remaining.empty()) {
        const auto& connection = remaining.front();
        // The span moves on before the entry is built, so skipped connections are used up too and
        // the next call resumes after the one returned. `connection` stays valid, since the span
        // only views the caller's storage.
        remaining = remaining.subspan(1);
        if (auto entry = entry_for(connection, keychain, context))
            return entry;
    }
    return std::nullopt;
}

std::vector<PluginMcpServer> connector_server_entries(const std::vector<PluginConnection>& connections,
                                                      const Keychain& keychain, const ConnectorLaunchContext& context)
{
    std::vector<PluginMcpServer> entries;
    // A view of `connections` that the loop shrinks to nothing; the vector itself is untouched and
    // entries keep its order.
    std::span<const PluginConnection> remaining(connections);
    while (auto entry = next_connector_server_entry(remaining, keychain, context))
        entries.push_back(std::move(*entry));
    return entries;
}

}  // namespace qm
