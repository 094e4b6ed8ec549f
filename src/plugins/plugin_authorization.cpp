/*
 * Builds what an agent program needs to open its own sign-in for a remote connector, and the
 * server table that Codex reads. plugin_oauth_agent_command first lets oauth_url decide whether
 * the connection qualifies, then declares the server in the way the agent takes it: as arguments,
 * in an environment variable, or in a settings file below the directory. In the file case the
 * returned command holds the guard from write_connector_settings_file, so it has to live as long
 * as the sign-in needs those settings.
 */
#include "plugins/plugin_authorization.h"

#include "agent_launch/config_json.h"
#include "agent_launch/mcp_cli_config.h"
#include "common/text.h"

#include <boost/json.hpp>

namespace qm {

namespace {

namespace fs = std::filesystem;

// The same limit that connection_url_problem sets for saved connections, kept here as a constant
// of its own; the two should change together.
constexpr std::size_t MAX_CONNECTOR_URL = 2'048;

// The single gate before anything is built or written. The configuration is JSON of any shape, so
// each member is tested for presence and type before get_string, which requires a string, reads
// it.
std::optional<std::string> oauth_url(const PluginConnection& connection)
{
    if (!connection.connected || !connection.enabled || connection.transport != "http")
        return std::nullopt;
    const auto* mode = connection.configuration.if_contains("authMode");
    const auto* url = connection.configuration.if_contains("url");
    if (!mode || !mode->is_string() || mode->get_string() != "oauth" || !url || !url->is_string())
        return std::nullopt;
    std::string text(url->get_string());
    const bool allowed_scheme = text.starts_with("https://") || text.starts_with("http://127.0.0.1:") ||
                                text.starts_with("http://localhost:");
    if (text.size() < 8 || text.size() > MAX_CONNECTOR_URL || !allowed_scheme || has_nul_or_line_break(text))
        return std::nullopt;
    return text;
}

}  // namespace

std::shared_ptr<ConfigFileGuard> write_connector_settings_file(const fs::path& directory, const fs::path& relative,
                                                               const PluginMcpServer& server)
{
    auto target = resolve_worktree_config_path(directory, relative);
    if (!target)
        return nullptr;
    auto document = read_worktree_json_object(*target);
    if (!document)
        return nullptr;
    // Copying the existing entries first keeps the other servers; a "mcpServers" that is not an
    // object is replaced by a new one.
    boost::json::object servers;
    if (auto* old = document->if_contains("mcpServers"); old && old->is_object())
        servers = old->get_object();
    servers[server.name] = mcp_server_entry_json(server);
    (*document)["mcpServers"] = std::move(servers);
    return write_guarded_config_file(*target, pretty_config_json(*document), true);
}

std::optional<PluginAuthorizationCommand> plugin_oauth_agent_command(AgentKind agent,
                                                                     const PluginConnection& connection,
                                                                     const fs::path& directory)
{
    auto url = oauth_url(connection);
    if (!url)
        return std::nullopt;
    PluginAuthorizationCommand command;
    command.server_name = plugin_mcp_server_name(connection.plugin_id, connection.id);
    PluginMcpServer server;
    server.name = command.server_name;
    server.transport = "http";
    server.url = *url;
    // Refers into command, so server_name must stay unchanged while the cases below build on it.
    const auto& name = command.server_name;

    switch (agent) {
    case AgentKind::codex:
        // The URL is quoted as a configuration value, while the name stands bare in the dotted key
        // and again as the login argument; both must be the same text for the login to find the
        // server.
        command.arguments = {"-c", "mcp_servers." + name + ".url=" + quote_config_string(*url), "mcp", "login", name};
        command.instructions = "Complete the provider sign-in in your browser. Codex stores this MCP authorization "
                               "for future Codex terminals.";
        return command;
    case AgentKind::claude: {
        auto text = config_json_text(
            boost::json::object{{"mcpServers", boost::json::object{{name, mcp_server_entry_json(server)}}}});
        if (!text)
            return std::nullopt;
        command.arguments = {"--mcp-config", std::move(*text)};
        command.instructions = "In Claude Code, run /mcp, select " + name +
                               ", and choose Authenticate. Complete the provider sign-in in your browser.";
        return command;
    }
    case AgentKind::opencode: {
        auto text = config_json_text(
            boost::json::object{{"mcp", boost::json::object{{name, opencode_plugin_mcp_entry(server, false)}}}});
        if (!text)
            return std::nullopt;
        command.arguments = {"mcp", "auth", name};
        // The declaration travels in the environment here because the arguments name only the
        // server.
        command.environment["OPENCODE_CONFIG_CONTENT"] = std::move(*text);
        command.instructions = "Complete the provider sign-in in your browser. OpenCode stores this MCP "
                               "authorization for future OpenCode terminals.";
        return command;
    }
    case AgentKind::gemini:
        // Without a guard the server has not been declared to the agent, so no command is returned
        // either.
        command.settings_guard = write_connector_settings_file(directory, ".gemini/settings.json", server);
        if (!command.settings_guard)
            return std::nullopt;
        command.arguments = {"--allowed-mcp-server-names", name};
        command.instructions = "In Gemini CLI, run /mcp auth " + name +
                               ", then complete the provider sign-in in your browser.";
        return command;
    case AgentKind::cursor:
        command.settings_guard = write_connector_settings_file(directory, ".cursor/mcp.json", server);
        if (!command.settings_guard)
            return std::nullopt;
        command.arguments = {"mcp", "login", name};
        command.instructions = "Complete the provider sign-in in your browser. Cursor stores this MCP authorization "
                               "for future Cursor Agent terminals.";
        return command;
    default: return std::nullopt;
    }
}

boost::json::object codex_mcp_servers_config(const std::vector<PluginMcpServer>& servers)
{
    boost::json::object config;
    for (const auto& server : servers) {
        boost::json::object entry;
        // Any transport other than "http" is taken as a command to run. A missing URL or command
        // is written as JSON null, so the member is present either way.
        if (server.transport == "http") {
            entry["url"] = server.url ? boost::json::value(*server.url) : boost::json::value(nullptr);
        } else {
            entry["command"] = server.command ? boost::json::value(*server.command) : boost::json::value(nullptr);
            boost::json::array args;
            for (const auto& argument : server.args)
                args.emplace_back(argument);
            entry["args"] = std::move(args);
        }
        if (server.bearer_environment)
            entry["bearer_token_env_var"] = *server.bearer_environment;
        if (server.auto_approve)
            entry["default_tools_approval_mode"] = "approve";
        config[server.name] = std::move(entry);
    }
    return config;
}

}  // namespace qm
