/*
 * Checks the values of a tool-server launch and turns them into the arguments, environment
 * variables, server names and JSON an agent is started with. A launch is built and validated
 * without connectors; these are appended afterwards through a check of their own, so the launch
 * validation does not cover them. The environment comes in two layers, the base variables first
 * and the connectors' bearer tokens on top. Nothing here keeps state between calls, and a refused
 * value gives none or false.
 */
#include "agent_launch/mcp_launch.h"

#include "common/ascii.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/uuid.h"
#include "workspace_files/workspace_files.h"

#include <boost/json.hpp>

#include <algorithm>

namespace qm {

namespace {

constexpr std::size_t MAX_LAUNCH_PATH = 4'096;

bool has_parent_component(std::string_view path)
{
    // Whole components are compared, so "/a/..b" passes while "/a/../b" and "/a/.." do not. After
    // a trailing slash `start` equals the size, where substr still gives an empty part and the
    // loop ends normally.
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..")
            return true;
        if (slash == std::string_view::npos)
            return false;
        start = slash + 1;
    }
    return false;
}

bool is_launch_path(std::string_view path)
{
    // The leading slash also rules out an empty path. The size limit counts bytes, not characters.
    return path.starts_with('/') && path.size() <= MAX_LAUNCH_PATH && is_valid_utf8(path) &&
           !has_nul_or_line_break(path) && !has_parent_component(path);
}

bool is_server_name(std::string_view name)
{
    // The ranges are spelled out in ASCII, so the result does not depend on the locale; a name
    // such as "my.server" is refused.
    return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool is_variable_name(std::string_view name)
{
    return !name.empty() && name.size() <= 256 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool is_expressible(const PluginMcpServer& server)
{
    // An absent value passes: a missing command or URL is no reason for refusal here, and the JSON
    // builders write it as null.
    auto safe = [](const std::optional<std::string>& text) { return !text || is_safe_mcp_argument(*text); };
    // The browser server's own name is reserved, so that a connector cannot take its place in a
    // configuration keyed by name. The token is checked for NUL and line breaks but, unlike the
    // other texts, has no length limit.
    return is_server_name(server.name) && server.name != BROWSER_MCP_SERVER && is_safe_mcp_argument(server.transport) &&
           safe(server.command) && safe(server.url) &&
           (!server.bearer_environment || is_variable_name(*server.bearer_environment)) &&
           (!server.bearer_token || !has_nul_or_line_break(*server.bearer_token)) &&
           std::all_of(server.args.begin(), server.args.end(), [](const auto& a) { return is_safe_mcp_argument(a); });
}

}  // namespace

bool validate_browser_mcp_launch(const BrowserMcpLaunch& launch)
{
    if (!is_launch_path(launch.executable) || !is_launch_path(launch.state_file) || !is_launch_path(launch.root))
        return false;
    auto session = parse_uuid(launch.session);
    // The first operand guards the dereferences: text that does not parse as a UUID ends the test
    // there.
    return session && session->version() == 4 && session->is_standard_variant();
}

std::optional<BrowserMcpLaunch> new_browser_mcp_launch(std::string executable, std::string state_file,
                                                       std::string session, std::string root)
{
    BrowserMcpLaunch launch{std::move(executable), std::move(state_file), std::move(session), std::move(root), {}};
    if (!validate_browser_mcp_launch(launch))
        return std::nullopt;
    return launch;
}

bool attach_plugin_mcp_servers(BrowserMcpLaunch& launch, const std::vector<PluginMcpServer>& servers)
{
    // Every server is checked before the first is added, which is what leaves the launch unchanged
    // on refusal. An empty list succeeds, and a second call adds to the earlier servers instead of
    // replacing them.
    if (!std::all_of(servers.begin(), servers.end(), is_expressible))
        return false;
    launch.servers.insert(launch.servers.end(), servers.begin(), servers.end());
    return true;
}

std::optional<std::vector<std::string>> browser_mcp_arguments(std::string_view executable)
{
    // The executable is only checked; it is not part of the result, because callers pass it
    // separately as the command.
    if (!is_valid_utf8(executable))
        return std::nullopt;
    return std::vector<std::string>{std::string(BROWSER_MCP_SWITCH)};
}

std::optional<std::map<std::string, std::string>> browser_mcp_base_environment(const BrowserMcpLaunch& launch)
{
    if (!is_valid_utf8(launch.root) || !is_valid_utf8(launch.state_file))
        return std::nullopt;
    return std::map<std::string, std::string>{
        {"QUILLMARROW_BROWSER_ROOT", launch.root},
        {"QUILLMARROW_BROWSER_SESSION", launch.session},
        {"QUILLMARROW_BROWSER_STATE_FILE", launch.state_file},
    };
}

std::optional<std::map<std::string, std::string>> browser_mcp_environment(const BrowserMcpLaunch& launch)
{
    auto environment = browser_mcp_base_environment(launch);
    if (!environment)
        return std::nullopt;
    // A variable is set only when both its name and its token are present. The assignment
    // overwrites, so a later server naming the same variable wins.
    for (const auto& server : launch.servers)
        if (server.bearer_environment && server.bearer_token)
            (*environment)[*server.bearer_environment] = *server.bearer_token;
    return environment;
}

bool is_safe_mcp_argument(std::string_view text) { return text.size() <= 4'096 && !has_nul_or_line_break(text); }

std::string plugin_mcp_server_name(std::string_view plugin_id, std::string_view connection_id)
{
    std::string sanitized;
    for (char c : plugin_id) {
        if (c >= '0' && c <= '9')
            sanitized += c;
        else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            sanitized += ascii_lower(c);
        else if (!is_utf8_continuation(c))
            // Every other character, a multi-byte one counted once.
            sanitized += '_';
    }
    // Trimming example: "_My Plugin!" has become "_my_plugin_" and ends as "my_plugin". If only
    // "_" was left the string is empty, find_last_not_of gives npos, and adding 1 wraps to 0, so
    // the erase is harmless.
    auto first = sanitized.find_first_not_of('_');
    sanitized = first == std::string::npos ? std::string() : sanitized.substr(first);
    sanitized.erase(sanitized.find_last_not_of('_') + 1);
    // Only ASCII is left by now, so the cut cannot split a character. It follows the trimming, so
    // a shortened name may still end in "_".
    if (sanitized.size() > 36)
        sanitized.resize(36);
    // The digest keeps two connections of one plugin apart. The longest name has 12 + 36 + 2 + 20
    // = 70 characters, within the 128 that is_server_name allows.
    auto suffix = sha256_hex(connection_id).substr(0, 20);
    return sanitized.empty() ? "quillmarrow_" + suffix : "quillmarrow_" + sanitized + "__" + suffix;
}

boost::json::array acp_plugin_mcp_servers(const std::vector<PluginMcpServer>& servers)
{
    boost::json::array list;
    for (const auto& server : servers) {
        // The comparison is exact: any other spelling, "HTTP" included, takes the process branch
        // below.
        if (server.transport == "http") {
            boost::json::array headers;
            // Without a token the headers member is still written, as an empty array.
            if (server.bearer_token)
                headers.emplace_back(
                    boost::json::object{{"name", "Authorization"}, {"value", "Bearer " + *server.bearer_token}});
            list.emplace_back(boost::json::object{{"headers", std::move(headers)},
                                                  {"name", server.name},
                                                  {"type", "http"},
                                                  {"url", server.url ? boost::json::value(*server.url)
                                                                     : boost::json::value(nullptr)}});
            continue;
        }
        boost::json::array args;
        for (const auto& argument : server.args)
            args.emplace_back(argument);
        // A process entry carries neither the token nor its variable; its env is always empty.
        list.emplace_back(boost::json::object{{"args", std::move(args)},
                                              {"command", server.command ? boost::json::value(*server.command)
                                                                         : boost::json::value(nullptr)},
                                              {"env", boost::json::array{}},
                                              {"name", server.name}});
    }
    return list;
}

}  // namespace qm
