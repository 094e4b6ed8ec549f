/*
 * Produces the source text of an extension module by putting a JSON configuration into a script
 * template. The configuration joins the browser server's command, arguments and base environment
 * with the connectors, the instructions and the tool list. The module builder asks for it first
 * and gives up with none if it cannot be made, so no module comes out with its placeholder
 * unfilled.
 */
#include "agent_launch/pi_extension.h"

#include "agent_launch/config_json.h"
#include "browser/browser_mcp_tools.h"
#include "common/text.h"

#include <boost/json.hpp>

namespace qm {

namespace {

boost::json::value optional_text(const std::optional<std::string>& text)
{
    // An absent text becomes null, so each server object has the same members whatever its
    // transport.
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

}  // namespace

boost::json::array mcp_servers_to_json(const std::vector<PluginMcpServer>& servers)
{
    boost::json::array list;
    for (const auto& server : servers) {
        boost::json::array args;
        for (const auto& argument : server.args)
            args.emplace_back(argument);
        // Only the name of the bearer variable is written. The token is left out, which keeps it
        // from reaching the module's text.
        list.emplace_back(boost::json::object{{"args", std::move(args)},
                                              {"autoApprove", server.auto_approve},
                                              {"bearerEnvironment", optional_text(server.bearer_environment)},
                                              {"command", optional_text(server.command)},
                                              {"name", server.name},
                                              {"transport", server.transport},
                                              {"url", optional_text(server.url)}});
    }
    return list;
}

std::optional<std::string> pi_extension_configuration(const BrowserMcpLaunch& launch)
{
    auto arguments = browser_mcp_arguments(launch.executable);
    // The base environment is used on purpose: browser_mcp_environment would add the connectors'
    // tokens to the configuration.
    auto environment = browser_mcp_base_environment(launch);
    if (!arguments || !environment || !is_valid_utf8(launch.executable) || !is_valid_utf8(launch.root))
        return std::nullopt;
    boost::json::array args;
    for (const auto& argument : *arguments)
        args.emplace_back(argument);
    boost::json::object env;
    for (const auto& [name, value] : *environment)
        env[name] = value;
    return config_json_text(boost::json::object{{"args", std::move(args)},
                                                {"command", launch.executable},
                                                {"env", std::move(env)},
                                                {"externalServers", mcp_servers_to_json(launch.servers)},
                                                {"instructions", BROWSER_MCP_INSTRUCTIONS},
                                                {"root", launch.root},
                                                {"tools", browser_mcp_tools()}});
}

std::optional<std::string> pi_browser_extension_module(const BrowserMcpLaunch& launch)
{
    auto configuration = pi_extension_configuration(launch);
    if (!configuration)
        return std::nullopt;
    std::string module(pi_browser_extension_script());
    // Only the first occurrence is replaced, and the search runs before the configuration is
    // inserted, so the same text inside a configured value is not mistaken for the placeholder.
    auto at = module.find(PI_CONFIGURATION_PLACEHOLDER);
    if (at == std::string::npos)
        return std::nullopt;
    module.replace(at, PI_CONFIGURATION_PLACEHOLDER.size(), *configuration);
    return module;
}

}  // namespace qm
