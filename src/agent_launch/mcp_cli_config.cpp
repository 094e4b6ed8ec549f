/*
 * Turns one browser launch and its plugin connectors into the arguments or environment variables
 * that a given agent program reads. The browser process is first resolved into a command,
 * arguments and base environment, which then go into TOML overrides, JSON objects or shell-quoted
 * lines. The agent's tool-server variant picks the form: apply_mcp_cli_configuration edits the
 * caller's arguments and environment in place, while inline_mcp_config_arguments returns new
 * arguments and leaves the environment to its caller. Both report failure when a part cannot be
 * built or a text exceeds MAX_CONFIG_TEXT. A connector's bearer variable is written by name, not
 * by value.
 */
#include "agent_launch/mcp_cli_config.h"

#include "agent_launch/config_json.h"
#include "agents/agent_facts.h"
#include "common/text.h"

#include <boost/json.hpp>

#include <numeric>

namespace qm {

namespace {

// Keeps the order of the texts, which matters for process arguments; an empty list gives [] and
// not null.
boost::json::array json_strings(const std::vector<std::string>& texts)
{
    boost::json::array array;
    for (const auto& text : texts)
        array.emplace_back(text);
    return array;
}

boost::json::object json_variables(const std::map<std::string, std::string>& variables)
{
    boost::json::object object;
    for (const auto& [name, value] : variables)
        object[name] = value;
    return object;
}

// An absent text becomes the two characters "", an empty TOML string, because a TOML key must have
// a value after its equals sign.
std::string quoted_or_empty(const std::optional<std::string>& text)
{
    return text ? quote_config_string(*text) : std::string("\"\"");
}

// The browser server's process as every agent configuration describes it.
struct BrowserServer {
    std::string command;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> base_environment;
};

// Resolves the parts that all the configuration forms share, so that they describe the same
// process. It gives none when either the arguments or the base environment cannot be built;
// callers test this before they write any configuration text.
std::optional<BrowserServer> browser_server(const BrowserMcpLaunch& launch)
{
    auto arguments = browser_mcp_arguments(launch.executable);
    auto environment = browser_mcp_base_environment(launch);
    if (!arguments || !environment)
        return std::nullopt;
    return BrowserServer{launch.executable, std::move(*arguments), std::move(*environment)};
}

// Puts the program and its arguments into one array, as OpenCode expects: command "node" with
// argument "a.js" gives ["node","a.js"]. Without a command the array starts at the first argument.
boost::json::array command_array(const std::optional<std::string>& command, const std::vector<std::string>& arguments)
{
    boost::json::array array;
    if (command)
        array.emplace_back(*command);
    for (const auto& argument : arguments)
        array.emplace_back(argument);
    return array;
}

// Builds the settings as TOML assignments first and puts a "-c" before each one at the end, so n
// settings become 2n arguments. The values need TOML syntax, which is why strings pass through the
// quoting helpers while numbers and booleans are written bare.
std::vector<std::string> codex_overrides(const BrowserMcpLaunch& launch, const BrowserServer& browser)
{
    const std::string prefix = "mcp_servers.quillmarrow_browser.";
    std::vector<std::string> values = {
        prefix + "command=" + quote_config_string(browser.command),
        prefix + "args=[" + quote_config_strings(browser.arguments) + "]",
        prefix + "env=" + toml_inline_env_table(browser.base_environment),
        prefix + "default_tools_approval_mode=\"approve\"",
        prefix + "startup_timeout_sec=15",
        prefix + "required=true",
    };
    for (const auto& server : launch.servers) {
        const std::string name = "mcp_servers." + server.name + ".";
        // The transport decides which keys a server gets: a URL with an optional token variable
        // for http, a command with arguments for anything else.
        if (server.transport == "http") {
            values.push_back(name + "url=" + quoted_or_empty(server.url));
            // Codex gets the name of the variable and reads the token from its own environment, so
            // the token stays off the command line.
            if (server.bearer_environment)
                values.push_back(name + "bearer_token_env_var=" + quote_config_string(*server.bearer_environment));
        } else {
            values.push_back(name + "command=" + quoted_or_empty(server.command));
            values.push_back(name + "args=[" + quote_config_strings(server.args) + "]");
        }
        // Without auto_approve the key is left out altogether, so Codex's own approval default
        // applies to this connector.
        if (server.auto_approve)
            values.push_back(name + "default_tools_approval_mode=\"approve\"");
    }
    std::vector<std::string> strings;
    // The flag and its value must stay adjacent: the result reads -c, first setting, -c, second
    // setting, and so on.
    for (auto& value : values) {
        strings.emplace_back("-c");
        strings.push_back(std::move(value));
    }
    return strings;
}

// Counts the bytes of the texts alone, without separators or terminators: {"-c", "a=1"} counts as
// 5. The start value is a std::size_t so that the sum is not kept in an int.
std::size_t total_bytes(const std::vector<std::string>& texts)
{
    return std::accumulate(texts.begin(), texts.end(), std::size_t{0},
                           [](std::size_t sum, const std::string& text) { return sum + text.size(); });
}

}  // namespace

boost::json::object opencode_plugin_mcp_entry(const PluginMcpServer& server, bool servers_form)
{
    boost::json::object entry;
    if (server.transport == "http") {
        entry["enabled"] = true;
        entry["type"] = "remote";
        // A missing URL is written as null, which keeps the key visible in the entry instead of
        // dropping it.
        entry["url"] = server.url ? boost::json::value(*server.url) : boost::json::value(nullptr);
        // With a bearer variable the entry turns OAuth off and sends the header itself. For a
        // variable named TOKEN the header text is "Bearer {env:TOKEN}", a placeholder that
        // OpenCode fills from its environment.
        if (server.bearer_environment) {
            entry["oauth"] = false;
            entry["headers"] = boost::json::object{
                {"Authorization", "Bearer {env:" + *server.bearer_environment + "}"}};
        }
        return entry;
    }
    entry["codemode"] = false;
    entry["command"] = command_array(server.command, server.args);
    // The two forms express "switched on" with opposite keys: the servers form says
    // disabled=false, the plain form says enabled=true.
    if (servers_form)
        entry["disabled"] = false;
    else
        entry["enabled"] = true;
    entry["type"] = "local";
    return entry;
}

boost::json::object mcp_server_entry_json(const PluginMcpServer& server)
{
    boost::json::object entry;
    if (server.transport == "http") {
        entry["type"] = "http";
        entry["url"] = server.url ? boost::json::value(*server.url) : boost::json::value(nullptr);
        // The placeholder here is ${NAME}, whereas the OpenCode entry uses {env:NAME}; the two are
        // not interchangeable between agents.
        if (server.bearer_environment)
            entry["headers"] = boost::json::object{{"Authorization", "Bearer ${" + *server.bearer_environment + "}"}};
        return entry;
    }
    // A process connector gets no env key, so its entry does not show which variables it relies
    // on.
    entry["args"] = json_strings(server.args);
    entry["command"] = server.command ? boost::json::value(*server.command) : boost::json::value(nullptr);
    return entry;
}

std::optional<boost::json::object> standard_mcp_servers_json(const BrowserMcpLaunch& launch)
{
    auto browser = browser_server(launch);
    // The executable goes into a JSON string, and JSON text has to be valid UTF-8, so any other
    // path is refused before the document is built.
    if (!browser || !is_valid_utf8(launch.executable))
        return std::nullopt;
    boost::json::object servers;
    servers[BROWSER_MCP_SERVER] = boost::json::object{{"args", json_strings(browser->arguments)},
                                                      {"command", browser->command},
                                                      {"env", json_variables(browser->base_environment)}};
    // Connectors are assigned by name, so of two with the same name the later one stays.
    for (const auto& server : launch.servers)
        servers[server.name] = mcp_server_entry_json(server);
    return boost::json::object{{"mcpServers", std::move(servers)}};
}

// Names tools as Claude Code does, mcp__<server>__<tool>. The browser tools are listed one by one,
// while an auto-approved connector named "docs" gives the single pattern mcp__docs__*. Connectors
// without auto_approve are left out and so remain subject to Claude Code's own permission prompts.
std::vector<std::string> claude_allowed_tools(const std::vector<PluginMcpServer>& servers)
{
    std::vector<std::string> tools;
    for (auto tool : BROWSER_TOOL_NAMES)
        tools.push_back("mcp__quillmarrow_browser__" + std::string(tool));
    for (const auto& server : servers)
        if (server.auto_approve)
            tools.push_back("mcp__" + server.name + "__*");
    return tools;
}

// Takes the base by value, lifts its "mcp" object out, adds the servers and puts it back, so the
// base's other top-level settings survive. Servers already in the base stay too, unless one has
// the same name as an added server, which then replaces it.
std::optional<boost::json::object> opencode_mcp_config_json(const BrowserMcpLaunch& launch, boost::json::object base)
{
    auto browser = browser_server(launch);
    if (!browser)
        return std::nullopt;
    boost::json::object mcp;
    // An "mcp" member that is not an object is discarded, and the section starts empty.
    if (auto* old = base.if_contains("mcp"); old && old->is_object())
        mcp = old->get_object();
    base.erase("mcp");
    boost::json::object entry{{"codemode", false},
                              {"command", command_array(browser->command, browser->arguments)},
                              {"environment", json_variables(browser->base_environment)},
                              {"type", "local"}};
    // The presence of the "servers" key alone decides the form. It has to be read before the key
    // is erased below, because both the browser entry and the connector entries depend on the
    // answer.
    const bool servers_form = mcp.contains("servers");
    if (servers_form) {
        boost::json::object servers;
        // The pointer is not null here, since servers_form has just established that the key
        // exists. A value that is not an object is replaced by an empty one.
        if (auto* old = mcp.if_contains("servers"); old->is_object())
            servers = old->get_object();
        mcp.erase("servers");
        entry["disabled"] = false;
        servers[BROWSER_MCP_SERVER] = std::move(entry);
        mcp["servers"] = std::move(servers);
    } else {
        entry["enabled"] = true;
        mcp[BROWSER_MCP_SERVER] = std::move(entry);
    }
    base["mcp"] = std::move(mcp);
    // The reference is taken after the move into the base, so it points at the object that will be
    // returned. The loop changes only that object's members, which keeps the reference valid.
    auto& target = servers_form ? base["mcp"].as_object()["servers"].as_object() : base["mcp"].as_object();
    for (const auto& server : launch.servers)
        target[server.name] = opencode_plugin_mcp_entry(server, servers_form);
    return base;
}

// Reads the present configuration from the same map it writes to. The map is changed only after
// the merged text and the browser variables have both been built, so a false result leaves it as
// it was.
bool kilo_config_content_env(const BrowserMcpLaunch& launch, std::map<std::string, std::string>& environment)
{
    boost::json::object base;
    if (auto present = environment.find("KILO_CONFIG_CONTENT"); present != environment.end()) {
        auto value = parse_optional_json(present->second);
        // Text that does not parse, or that holds an array, string or number, ends the attempt
        // instead of being overwritten. A null counts as an empty configuration.
        if (!value || !(value->is_object() || value->is_null()))
            return false;
        if (value->is_object())
            base = std::move(value->get_object());
    }
    auto config = opencode_mcp_config_json(launch, std::move(base));
    if (!config)
        return false;
    auto text = config_json_text(*config);
    auto variables = browser_mcp_environment(launch);
    if (!text || !variables)
        return false;
    environment["KILO_CONFIG_CONTENT"] = std::move(*text);
    for (auto& [name, value] : *variables)
        environment[name] = std::move(value);
    return true;
}

// Works in two stages: the browser variables go into the environment first, whatever the agent,
// and the variant then adds its own arguments or configuration variable. A failure in the second
// stage therefore leaves the variables behind, though the arguments are extended only once their
// texts are complete.
bool apply_mcp_cli_configuration(AgentKind kind, std::vector<std::string>& arguments,
                                 std::map<std::string, std::string>& environment, const BrowserMcpLaunch& launch,
                                 const std::map<std::string, std::string>& lookup)
{
    if (!is_valid_utf8(launch.executable))
        return false;
    auto browser = browser_server(launch);
    if (!browser)
        return false;
    for (const auto& [name, value] : browser->base_environment)
        environment[name] = value;
    auto variables = browser_mcp_environment(launch);
    if (!variables)
        return false;
    for (const auto& [name, value] : *variables)
        environment[name] = value;

    switch (agent_facts(kind).tool_servers.variant) {
    case ToolServerVariant::codex_overrides: {
        auto overrides = codex_overrides(launch, *browser);
        // The limit covers all overrides together, including the "-c" flags, and is checked before
        // the caller's arguments are touched.
        if (total_bytes(overrides) > MAX_CONFIG_TEXT)
            return false;
        arguments.insert(arguments.end(), overrides.begin(), overrides.end());
        return true;
    }
    case ToolServerVariant::claude_flags: {
        auto servers = standard_mcp_servers_json(launch);
        if (!servers)
            return false;
        auto text = config_json_text(*servers);
        if (!text)
            return false;
        // The flag takes one argument with the names joined by commas. The separator is added only
        // when something precedes it, so there is no leading comma.
        std::string tools;
        for (const auto& tool : claude_allowed_tools(launch.servers))
            tools += (tools.empty() ? "" : ",") + tool;
        arguments.insert(arguments.end(), {"--mcp-config", std::move(*text), "--allowedTools", std::move(tools)});
        return true;
    }
    case ToolServerVariant::opencode_variable: {
        boost::json::object base;
        // The present configuration comes from lookup, but the result is stored in environment.
        // Unlike Kilo Code's variable, a text that does not parse or is not an object is ignored
        // here, and the merge starts from an empty base.
        if (auto present = lookup.find("OPENCODE_CONFIG_CONTENT"); present != lookup.end())
            if (auto value = parse_optional_json(present->second); value && value->is_object())
                base = std::move(value->get_object());
        auto config = opencode_mcp_config_json(launch, std::move(base));
        if (!config)
            return false;
        auto text = config_json_text(*config);
        if (!text)
            return false;
        environment["OPENCODE_CONFIG_CONTENT"] = std::move(*text);
        return true;
    }
    case ToolServerVariant::kilo_variable: return kilo_config_content_env(launch, environment);
    default: return false;
    }
}

// Returns the complete argument list for one agent or none; nothing of the caller's is changed, so
// a failure needs no clean-up.
std::optional<std::vector<std::string>> inline_mcp_config_arguments(AgentKind kind, const BrowserMcpLaunch& launch)
{
    if (!validate_browser_mcp_launch(launch))
        return std::nullopt;
    auto browser = browser_server(launch);
    // The variables are not used here, but the caller has to add them. Checking that they can be
    // built avoids returning arguments for a launch that would lack its environment.
    if (!browser || !browser_mcp_environment(launch))
        return std::nullopt;
    // The browser server needs only its own three variables; connector tokens
    // stay in the agent's environment rather than on its command line, where
    // every process of the machine could read them.
    auto entry = [&] {
        return boost::json::object{{"args", json_strings(browser->arguments)},
                                   {"command", browser->command},
                                   {"env", json_variables(browser->base_environment)}};
    };
    const auto variant = agent_facts(kind).tool_servers.variant;
    if (variant == ToolServerVariant::copilot_inline || variant == ToolServerVariant::amp_inline) {
        boost::json::object servers;
        auto browser_entry = entry();
        // Amp refuses the whole configuration when an entry carries a key it
        // does not know ("includeTools" among them): its browser entry offers
        // every tool of the server, which are the browser tools alone.
        if (variant == ToolServerVariant::copilot_inline) {
            browser_entry["tools"] = boost::json::array{"*"};
            browser_entry["type"] = "local";
        }
        servers[BROWSER_MCP_SERVER] = std::move(browser_entry);
        for (const auto& server : launch.servers)
            servers[server.name] = mcp_server_entry_json(server);
        // Copilot takes the servers wrapped in "mcpServers" and joined to the flag by "=", as one
        // argument. Amp takes the bare server map as a second, separate argument.
        if (variant == ToolServerVariant::copilot_inline) {
            auto text = config_json_text(boost::json::object{{"mcpServers", std::move(servers)}});
            if (!text)
                return std::nullopt;
            return std::vector<std::string>{"--additional-mcp-config=" + *text};
        }
        auto text = config_json_text(servers);
        if (!text)
            return std::nullopt;
        return std::vector<std::string>{"--mcp-config", std::move(*text)};
    }
    if (variant != ToolServerVariant::goose_extensions)
        return std::nullopt;
    auto line = goose_extension_command(browser->command, browser->arguments);
    if (!line)
        return std::nullopt;
    std::vector<std::string> result{"--with-extension", std::move(*line)};
    for (const auto& server : launch.servers) {
        if (server.transport == "http") {
            // A connector that cannot be expressed fails the whole call, so the agent is not
            // started with some of its servers silently absent.
            if (!server.url)
                return std::nullopt;
            result.insert(result.end(), {"--with-streamable-http-extension", *server.url});
            continue;
        }
        auto extension = server.command ? goose_extension_command(*server.command, server.args) : std::nullopt;
        if (!extension)
            return std::nullopt;
        result.insert(result.end(), {"--with-extension", std::move(*extension)});
    }
    // Each command line has already been held to the limit by itself; this check covers the flags,
    // URLs and lines together.
    if (total_bytes(result) > MAX_CONFIG_TEXT)
        return std::nullopt;
    return result;
}

std::optional<std::string> goose_extension_command(const std::string& command,
                                                   const std::vector<std::string>& arguments)
{
    if (command.empty())
        return std::nullopt;
    std::string line;
    // Appends one part in single quotes, inside which a POSIX shell treats characters literally.
    // An empty argument still becomes '' and keeps its place among the others.
    auto add = [&](std::string_view part) {
        // The length is given explicitly because the set begins with NUL; without it the view
        // would end at once and nothing would be found.
        if (part.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
            return false;
        if (!line.empty())
            line += ' ';
        line += '\'';
        for (char c : part) {
            // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
            // quote and opens them again: it's becomes 'it'\''s'.
            if (c == '\'')
                line += "'\\''";
            else
                line += c;
        }
        line += '\'';
        return true;
    };
    if (!add(command))
        return std::nullopt;
    for (const auto& argument : arguments)
        if (!add(argument))
            return std::nullopt;
    // Measured after quoting, because escapes lengthen the text: each single quote in a part takes
    // four bytes in the line.
    if (line.size() > MAX_CONFIG_TEXT)
        return std::nullopt;
    return line;
}

}  // namespace qm
