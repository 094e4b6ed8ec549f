/*
 * Checks the settings handed to agents as command-line arguments and environment variables, and
 * the sorted JSON text they are built from. The helper launch() builds a validated launch with its
 * connectors attached. A test then passes it to apply_mcp_cli_configuration, which adds to the
 * caller's arguments and environment, or to inline_mcp_config_arguments, which returns arguments
 * or nothing. Most expectations are whole texts, so key order, separators and the order of servers
 * all count. Bearer tokens may go into the environment but must stay out of the arguments.
 */
#include "agent_launch/config_json.h"
#include "agent_launch/mcp_cli_config.h"
#include "agent_launch/mcp_launch.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace qm {
namespace {

using Args = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

// A version-4 UUID: the third group starts with 4 and the fourth with 8. The expected texts below
// have it spliced in.
const std::string MCP_SESSION = "3b241101-e2bb-4255-8caf-4136c566a962";

// Connectors go through attach_plugin_mcp_servers, so they must pass its checks or the helper
// reports a failure. An empty list is accepted too.
BrowserMcpLaunch launch(std::vector<PluginMcpServer> servers = {})
{
    auto made = new_browser_mcp_launch("/opt/qm/quillmarrow", "/data/browser-broker.json", MCP_SESSION,
                                       "/work/project");
    EXPECT_TRUE(made);
    EXPECT_TRUE(attach_plugin_mcp_servers(*made, servers));
    return *made;
}

// Without bearer both token fields stay unset. auto_approve is not set here, and the tests expect
// no approval entry for this server.
PluginMcpServer http_server(bool bearer)
{
    PluginMcpServer server;
    server.name = "quillmarrow_docs__0123456789abcdef0123";
    server.transport = "http";
    server.url = "https://docs.example/mcp";
    if (bearer) {
        server.bearer_environment = "QUILLMARROW_MCP_BEARER_C1";
        server.bearer_token = "secret-token";
    }
    return server;
}

// The apostrophe in the second argument tests shell quoting, and auto_approve makes the approval
// entries for Codex and Claude appear.
PluginMcpServer stdio_server()
{
    PluginMcpServer server;
    server.name = "quillmarrow_tool__aaaaaaaaaaaaaaaaaaaa";
    server.transport = "stdio";
    server.command = "/usr/bin/tool";
    server.args = {"--serve", "it's"};
    server.auto_approve = true;
    return server;
}

// Looks for the text anywhere inside an argument, so a token buried in a longer JSON text is found
// as well.
bool mentions(const Args& arguments, const std::string& text)
{
    for (const auto& argument : arguments)
        if (argument.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(BrowserMcpLaunch, ValidatesPathsAndTheSessionId)
{
    struct Case {
        const char* what;
        std::string root;
        std::string session;
        bool valid;
    };
    // The slash counts towards the length: 1 + 4,095 = 4,096 bytes pass and one more fails. In the
    // last two sessions a single digit is wrong: the version, 1 instead of 4, and the first digit
    // of the fourth group, where c marks another UUID variant than 8, 9, a or b.
    const Case cases[] = {
        {"plain", "/work", MCP_SESSION, true},
        {"root of 4,096 bytes", "/" + std::string(4'095, 'r'), MCP_SESSION, true},
        {"root of 4,097 bytes", "/" + std::string(4'096, 'r'), MCP_SESSION, false},
        {"relative root", "work", MCP_SESSION, false},
        {"root with a line break", "/wo\nrk", MCP_SESSION, false},
        {"root through ..", "/work/../etc", MCP_SESSION, false},
        {"version-1 session", "/work", "3b241101-e2bb-1255-8caf-4136c566a962", false},
        {"Microsoft-variant session", "/work", "3b241101-e2bb-4255-ccaf-4136c566a962", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(new_browser_mcp_launch("/opt/qm/quillmarrow", "/data/b.json", c.session, c.root).has_value(), c.valid)
            << c.what;
    auto unsafe = stdio_server();
    unsafe.args = {"line\nbreak"};
    auto made = launch();
    EXPECT_FALSE(attach_plugin_mcp_servers(made, {unsafe}));
    unsafe = stdio_server();
    // Server names end up in TOML keys and section headers, where a space or a closing bracket
    // would break the syntax.
    unsafe.name = "bad name]";
    EXPECT_FALSE(attach_plugin_mcp_servers(made, {unsafe}));
    // A refused attach must leave the launch as it was, without a partly filled server list.
    EXPECT_TRUE(made.servers.empty());
}

TEST(McpCliConfiguration, CodexGetsTwelveOverridesAndConnectorOverrides)
{
    Args arguments{"keep"};
    Environment environment;
    // "keep" stands for arguments the caller already has; ours must be added behind them.
    ASSERT_TRUE(apply_mcp_cli_configuration(AgentKind::codex, arguments, environment, launch(), {}));
    // Six settings, each with its own -c, make the twelve arguments. The variables in the env
    // table are sorted by name, and strings are quoted as TOML values while the number and the
    // boolean are bare.
    EXPECT_EQ(
        arguments,
        (Args{
            "keep", "-c", R"(mcp_servers.quillmarrow_browser.command="/opt/qm/quillmarrow")", "-c",
            R"(mcp_servers.quillmarrow_browser.args=["--quillmarrow-browser-mcp"])", "-c",
            R"(mcp_servers.quillmarrow_browser.env={QUILLMARROW_BROWSER_ROOT="/work/project",QUILLMARROW_BROWSER_SESSION=")" +
                MCP_SESSION + R"(",QUILLMARROW_BROWSER_STATE_FILE="/data/browser-broker.json"})",
            "-c", R"(mcp_servers.quillmarrow_browser.default_tools_approval_mode="approve")", "-c",
            "mcp_servers.quillmarrow_browser.startup_timeout_sec=15", "-c",
            "mcp_servers.quillmarrow_browser.required=true"}));
    EXPECT_EQ(environment.at("QUILLMARROW_BROWSER_SESSION"), MCP_SESSION);

    Args with_connectors;
    Environment connector_environment;
    ASSERT_TRUE(apply_mcp_cli_configuration(AgentKind::codex, with_connectors, connector_environment,
                                            launch({http_server(true), stdio_server()}), {}));
    // This list started empty, so the first twelve arguments are the browser's and the rest
    // belongs to the connectors.
    Args tail(with_connectors.begin() + 12, with_connectors.end());
    // Connectors keep the order in which they were attached. Only the stdio one has auto_approve
    // set, so only it gets an approval mode.
    EXPECT_EQ(
        tail,
        (Args{"-c", R"(mcp_servers.quillmarrow_docs__0123456789abcdef0123.url="https://docs.example/mcp")", "-c",
              R"(mcp_servers.quillmarrow_docs__0123456789abcdef0123.bearer_token_env_var="QUILLMARROW_MCP_BEARER_C1")",
              "-c", R"(mcp_servers.quillmarrow_tool__aaaaaaaaaaaaaaaaaaaa.command="/usr/bin/tool")", "-c",
              R"(mcp_servers.quillmarrow_tool__aaaaaaaaaaaaaaaaaaaa.args=["--serve","it's"])", "-c",
              R"(mcp_servers.quillmarrow_tool__aaaaaaaaaaaaaaaaaaaa.default_tools_approval_mode="approve")"}));
    // The token travels under the variable that the override names, and the next check makes sure
    // it is not in an argument.
    EXPECT_EQ(connector_environment.at("QUILLMARROW_MCP_BEARER_C1"), "secret-token");
    EXPECT_FALSE(mentions(with_connectors, "secret-token"));
}

// Adds up the bare argument lengths, without separators or terminators. The 32,768-byte limit is
// measured against this sum.
std::size_t total_bytes(const Args& arguments)
{
    std::size_t total = 0;
    for (const auto& argument : arguments)
        total += argument.size();
    return total;
}

// A stdio connector whose arguments make the configuration exactly `target`
// bytes long, measured with `measure`.
template <class Measure>
PluginMcpServer padded_connector(std::size_t target, Measure measure)
{
    auto server = stdio_server();
    // Nine arguments of up to 4,096 bytes hold 36,864, more than the target needs. One letter in
    // each from the start means that their quotes and separators are already part of the first
    // measurement.
    server.args.assign(9, std::string(1, 'a'));
    // Each byte added to an argument adds one byte to the configuration;
    // no argument grows beyond what a connector may carry.
    auto missing = target - measure(server);
    for (auto& argument : server.args) {
        // Fills the arguments from the front, adding at most 4,095 letters to each. Eight of them
        // take 32,760, more than can be missing from a 32,768-byte target, so the ninth keeps its
        // single letter.
        auto add = std::min<std::size_t>(missing, 4'096 - argument.size());
        argument.append(add, 'a');
        missing -= add;
    }
    return server;
}

TEST(McpCliConfiguration, CommandLineConfigurationsStopAt32768Bytes)
{
    auto codex_size = [](const PluginMcpServer& server) {
        Args arguments;
        Environment environment;
        EXPECT_TRUE(apply_mcp_cli_configuration(AgentKind::codex, arguments, environment, launch({server}), {}));
        return total_bytes(arguments);
    };
    auto exact = padded_connector(32'768, codex_size);
    EXPECT_EQ(codex_size(exact), 32'768u);
    // One letter less in front and two more at the back make 32,769 bytes. The first argument
    // drops to 4,095 and the last grows from 1 to 3, so no single argument is too long and only
    // the total can cause the refusal.
    exact.args.front().pop_back();
    exact.args.back() += "aa";
    Args arguments{"keep"};
    Environment environment;
    EXPECT_FALSE(apply_mcp_cli_configuration(AgentKind::codex, arguments, environment, launch({exact}), {}));
    // A refused configuration must not leave some of its overrides behind in the caller's
    // arguments.
    EXPECT_EQ(arguments, Args{"keep"});

    // Goose's arguments are measured on the returned list, flags and shell quotes included.
    auto goose_size = [](const PluginMcpServer& server) {
        auto line = inline_mcp_config_arguments(AgentKind::goose, launch({server}));
        EXPECT_TRUE(line);
        return line ? total_bytes(*line) : 0;
    };
    auto goose = padded_connector(32'768, goose_size);
    EXPECT_EQ(goose_size(goose), 32'768u);
    goose.args.front().pop_back();
    goose.args.back() += "aa";
    EXPECT_FALSE(inline_mcp_config_arguments(AgentKind::goose, launch({goose})));

    // Copilot's one argument and Claude's configuration are one JSON text
    // each, refused beyond 32,768 bytes.
    auto big = stdio_server();
    // 9 * 4,000 = 36,000 bytes are over the limit for the whole text, while each argument stays
    // below 4,096 and passes the attach check.
    big.args.assign(9, std::string(4'000, 'a'));
    EXPECT_FALSE(inline_mcp_config_arguments(AgentKind::copilot, launch({big})));
    EXPECT_FALSE(inline_mcp_config_arguments(AgentKind::amp, launch({big})));
    Args claude;
    EXPECT_FALSE(apply_mcp_cli_configuration(AgentKind::claude, claude, environment, launch({big}), {}));
}

TEST(McpCliConfiguration, ClaudeGetsTheServerListAndAllowedTools)
{
    Args arguments;
    Environment environment;
    ASSERT_TRUE(apply_mcp_cli_configuration(AgentKind::claude, arguments, environment,
                                            launch({http_server(true), stdio_server()}), {}));
    ASSERT_EQ(arguments.size(), 4u);
    EXPECT_EQ(arguments[0], "--mcp-config");
    // Keys are sorted at every level. The http server refers to its token as ${...}, and the stdio
    // entry has neither a type nor an env.
    EXPECT_EQ(
        arguments[1],
        R"({"mcpServers":{"quillmarrow_browser":{"args":["--quillmarrow-browser-mcp"],"command":"/opt/qm/quillmarrow","env":{"QUILLMARROW_BROWSER_ROOT":"/work/project","QUILLMARROW_BROWSER_SESSION":")" +
            MCP_SESSION +
            R"(","QUILLMARROW_BROWSER_STATE_FILE":"/data/browser-broker.json"}},"quillmarrow_docs__0123456789abcdef0123":{"headers":{"Authorization":"Bearer ${QUILLMARROW_MCP_BEARER_C1}"},"type":"http","url":"https://docs.example/mcp"},"quillmarrow_tool__aaaaaaaaaaaaaaaaaaaa":{"args":["--serve","it's"],"command":"/usr/bin/tool"}}})");
    EXPECT_EQ(arguments[2], "--allowedTools");
    // The browser's twelve tools are listed by name. A connector with auto_approve gets one
    // wildcard for all its tools, and the http server, which lacks it, is not listed.
    EXPECT_EQ(arguments[3], "mcp__quillmarrow_browser__browser_open,mcp__quillmarrow_browser__browser_open_external,"
                            "mcp__quillmarrow_browser__browser_snapshot,mcp__quillmarrow_browser__browser_click,"
                            "mcp__quillmarrow_browser__browser_type,mcp__quillmarrow_browser__browser_key,"
                            "mcp__quillmarrow_browser__browser_move,mcp__quillmarrow_browser__browser_scroll,"
                            "mcp__quillmarrow_browser__browser_resize,mcp__quillmarrow_browser__browser_wait,"
                            "mcp__quillmarrow_browser__browser_console,mcp__quillmarrow_browser__browser_close,"
                            "mcp__quillmarrow_tool__aaaaaaaaaaaaaaaaaaaa__*");
}

TEST(McpCliConfiguration, OpenCodeAndKiloMergeIntoTheirConfigurationVariable)
{
    // The two markers stand where "disabled" and "enabled" fall in the sorted keys, between
    // "command" and "environment". Each form below fills one marker and empties the other; 7 and 9
    // are the markers' lengths.
    const std::string browser =
        R"({"codemode":false,"command":["/opt/qm/quillmarrow","--quillmarrow-browser-mcp"],%STATE%%ENABLED%"environment":{"QUILLMARROW_BROWSER_ROOT":"/work/project","QUILLMARROW_BROWSER_SESSION":")" +
        MCP_SESSION + R"(","QUILLMARROW_BROWSER_STATE_FILE":"/data/browser-broker.json"},"type":"local"})";
    auto plain = browser;
    plain.replace(plain.find("%STATE%"), 7, "");
    plain.replace(plain.find("%ENABLED%"), 9, R"("enabled":true,)");
    auto servers_form = browser;
    servers_form.replace(servers_form.find("%STATE%"), 7, R"("disabled":false,)");
    servers_form.replace(servers_form.find("%ENABLED%"), 9, "");

    struct Case {
        const char* what;
        std::optional<std::string> existing;
        std::string expected;
    };
    // For OpenCode a value that cannot be used is replaced: broken JSON by a fresh object, a
    // string under "mcp" by an object, with the theme kept. If "mcp" already has "servers", our
    // entry joins the user's there and says "disabled":false instead of "enabled":true.
    const Case cases[] = {
        {"none", std::nullopt, R"({"mcp":{"quillmarrow_browser":)" + plain + "}}"},
        {"not JSON", "{oops", R"({"mcp":{"quillmarrow_browser":)" + plain + "}}"},
        {"mcp a string", R"({"theme":"dark","mcp":"x"})",
         R"({"mcp":{"quillmarrow_browser":)" + plain + R"(},"theme":"dark"})"},
        {"servers form", R"({"mcp":{"servers":{"mine":{"type":"local"}}}})",
         R"({"mcp":{"servers":{"mine":{"type":"local"},"quillmarrow_browser":)" + servers_form + "}}}"},
    };
    for (const auto& c : cases) {
        Environment lookup;
        // The existing value comes in through the lookup map and the merged one goes out through
        // the environment. With no entry the case tests an unset variable.
        if (c.existing)
            lookup["OPENCODE_CONFIG_CONTENT"] = *c.existing;
        Args arguments;
        Environment environment;
        ASSERT_TRUE(apply_mcp_cli_configuration(AgentKind::opencode, arguments, environment, launch(), lookup))
            << c.what;
        EXPECT_TRUE(arguments.empty());
        EXPECT_EQ(environment.at("OPENCODE_CONFIG_CONTENT"), c.expected) << c.what;
    }

    // Kilo refuses the broken text that OpenCode replaces. Its value is given in the environment
    // map itself, with an empty lookup, so that map is both input and output.
    Environment kilo{{"KILO_CONFIG_CONTENT", "{oops"}};
    Args arguments;
    EXPECT_FALSE(apply_mcp_cli_configuration(AgentKind::kilo, arguments, kilo, launch(), {}));
    // JSON null, unlike broken text, counts as an empty configuration to start from.
    kilo = {{"KILO_CONFIG_CONTENT", "null"}};
    ASSERT_TRUE(apply_mcp_cli_configuration(AgentKind::kilo, arguments, kilo, launch({http_server(true)}), {}));
    auto config = boost::json::parse(kilo.at("KILO_CONFIG_CONTENT"));
    // These agents refer to a variable as {env:NAME}, not as ${NAME}, so the header must be
    // written in that form.
    EXPECT_EQ(
        boost::json::serialize(config.at("mcp").at("quillmarrow_docs__0123456789abcdef0123")),
        R"({"enabled":true,"headers":{"Authorization":"Bearer {env:QUILLMARROW_MCP_BEARER_C1}"},"oauth":false,"type":"remote","url":"https://docs.example/mcp"})");
    EXPECT_EQ(kilo.at("QUILLMARROW_MCP_BEARER_C1"), "secret-token");
}

TEST(McpInlineArguments, CopilotAmpAndGooseKeepTokensOffTheCommandLine)
{
    auto with_connectors = launch({http_server(true), stdio_server()});
    auto copilot = inline_mcp_config_arguments(AgentKind::copilot, with_connectors);
    ASSERT_TRUE(copilot);
    ASSERT_EQ(copilot->size(), 1u);
    // Copilot takes flag and JSON as one argument. Cutting at the first = is enough, because the
    // flag has none before it and any later one belongs to the JSON.
    auto copilot_config = boost::json::parse(copilot->front().substr(copilot->front().find('=') + 1));
    EXPECT_TRUE(
        copilot->front().starts_with("--additional-mcp-config={\"mcpServers\":{\"quillmarrow_browser\":{\"args\""));
    EXPECT_EQ(copilot_config.at("mcpServers").at("quillmarrow_browser").at("env").as_object().size(), 3u);
    EXPECT_FALSE(mentions(*copilot, "secret-token"));

    auto amp = inline_mcp_config_arguments(AgentKind::amp, with_connectors);
    ASSERT_TRUE(amp);
    ASSERT_EQ(amp->size(), 2u);
    EXPECT_EQ((*amp)[0], "--mcp-config");
    auto amp_config = boost::json::parse((*amp)[1]);
    // Amp refuses keys it does not know in an entry ("includeTools" exits 1).
    EXPECT_EQ(amp_config.at("quillmarrow_browser").as_object().size(), 3u);
    EXPECT_FALSE(amp_config.at("quillmarrow_browser").as_object().contains("includeTools"));
    EXPECT_FALSE(mentions(*amp, "secret-token"));

    auto goose = inline_mcp_config_arguments(AgentKind::goose, with_connectors);
    ASSERT_TRUE(goose);
    // Goose takes a shell-quoted line for a stdio server and a bare URL for an http one. In
    // 'it'\''s' the quote is closed, an escaped apostrophe added and the quote opened again.
    EXPECT_EQ(*goose, (Args{"--with-extension", "'/opt/qm/quillmarrow' '--quillmarrow-browser-mcp'",
                            "--with-streamable-http-extension", "https://docs.example/mcp", "--with-extension",
                            R"('/usr/bin/tool' '--serve' 'it'\''s')"}));
    // Attaching accepts an http connector without a URL, so it is the Goose step that has to
    // refuse it.
    auto no_url = http_server(false);
    no_url.url.reset();
    EXPECT_FALSE(inline_mcp_config_arguments(AgentKind::goose, launch({no_url})));
    // Claude is configured through apply_mcp_cli_configuration and so has no inline form.
    EXPECT_FALSE(inline_mcp_config_arguments(AgentKind::claude, launch()));
}

TEST(ConfigJson, WritesSortedKeysCompactOrPrettyAndRefusesOversizedText)
{
    boost::json::value value = {{"b", 1}, {"a", boost::json::array{boost::json::object{{"d", true}, {"c", nullptr}}}}};
    // The object inside the array is sorted too: c comes before d although it was added later.
    EXPECT_EQ(*config_json_text(value), R"({"a":[{"c":null,"d":true}],"b":1})");
    EXPECT_EQ(pretty_config_json(value),
              "{\n  \"a\": [\n    {\n      \"c\": null,\n      \"d\": true\n    }\n  ],\n  \"b\": 1\n}");
    // An empty object stays on one line, with no break between its braces.
    EXPECT_EQ(pretty_config_json(boost::json::object{}), "{}");
    // The limit applies to the written text with its two quotes: 32,766 + 2 = 32,768 bytes pass,
    // and 32,767 + 2 = 32,769 are refused.
    EXPECT_TRUE(config_json_text(boost::json::string(std::string(32'766, 'x'))));
    EXPECT_FALSE(config_json_text(boost::json::string(std::string(32'767, 'x'))));
}

}  // namespace
}  // namespace qm
