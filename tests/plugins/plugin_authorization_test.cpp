#include "plugins/plugin_authorization.h"

#include "agent_launch/config_json.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace qm::testing;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

PluginConnection oauth_connection(std::string url = "https://mcp.example/mcp")
{
    PluginConnection connection;
    connection.id = "conn-1";
    connection.plugin_id = "Linear Tools!";
    connection.transport = "http";
    connection.configuration = {{"authMode", "oauth"}, {"url", url}};
    connection.connected = true;
    connection.enabled = true;
    return connection;
}

TEST(ConnectorNames, AreSanitizedCutAndSuffixedWithTheConnectionDigest)
{
    auto name = plugin_mcp_server_name("Linear Tools!", "conn-1");
    EXPECT_TRUE(name.starts_with("quillmarrow_linear_tools__")) << name;
    EXPECT_EQ(name.size(), std::string("quillmarrow_linear_tools__").size() + 20);
    EXPECT_EQ(plugin_mcp_server_name("?!", "conn-1"), "quillmarrow_" + name.substr(name.size() - 20));
    EXPECT_EQ(plugin_mcp_server_name(std::string(50, 'a'), "c"),
              "quillmarrow_" + std::string(36, 'a') + "__" + plugin_mcp_server_name("", "c").substr(12));
    EXPECT_NE(plugin_mcp_server_name("p", "conn-1"), plugin_mcp_server_name("p", "conn-2"));
    EXPECT_EQ(plugin_mcp_server_name("\xC3\xA4x", "c").substr(0, 14), "quillmarrow_x_");
}

TEST(PluginAuthorization, EachAgentGetsItsOwnSignInCommand)
{
    TempDir temp;
    const auto name = plugin_mcp_server_name("Linear Tools!", "conn-1");
    auto codex = plugin_oauth_agent_command(AgentKind::codex, oauth_connection(), temp.path());
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->arguments,
              (Args{"-c", "mcp_servers." + name + ".url=\"https://mcp.example/mcp\"", "mcp", "login", name}));
    auto claude = plugin_oauth_agent_command(AgentKind::claude, oauth_connection(), temp.path());
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->arguments[1],
              R"({"mcpServers":{")" + name + R"(":{"type":"http","url":"https://mcp.example/mcp"}}})");
    EXPECT_EQ(claude->instructions, "In Claude Code, run /mcp, select " + name +
                                        ", and choose Authenticate. Complete the provider sign-in in your browser.");
    auto opencode = plugin_oauth_agent_command(AgentKind::opencode, oauth_connection(), temp.path());
    ASSERT_TRUE(opencode);
    EXPECT_EQ(opencode->arguments, (Args{"mcp", "auth", name}));
    EXPECT_EQ(opencode->environment.at("OPENCODE_CONFIG_CONTENT"),
              R"({"mcp":{")" + name + R"(":{"enabled":true,"type":"remote","url":"https://mcp.example/mcp"}}})");
    for (auto agent : {AgentKind::aider, AgentKind::goose, AgentKind::amp, AgentKind::pi})
        EXPECT_FALSE(plugin_oauth_agent_command(agent, oauth_connection(), temp.path()));
    EXPECT_FALSE(fs::exists(temp / ".gemini"));
}

TEST(PluginAuthorization, RefusesConnectionsThatCannotSignIn)
{
    TempDir temp;
    auto refused = [&](PluginConnection connection) {
        return !plugin_oauth_agent_command(AgentKind::codex, connection, temp.path());
    };
    auto stdio = oauth_connection();
    stdio.transport = "stdio";
    auto off = oauth_connection();
    off.enabled = false;
    auto disconnected = oauth_connection();
    disconnected.connected = false;
    auto bearer = oauth_connection();
    bearer.configuration["authMode"] = "bearer";
    EXPECT_TRUE(refused(stdio) && refused(off) && refused(disconnected) && refused(bearer));
    EXPECT_FALSE(refused(oauth_connection("http://localhost:8080/mcp")));
    EXPECT_TRUE(refused(oauth_connection("http://example.com/mcp")));
    EXPECT_TRUE(refused(oauth_connection("https://x/\nmcp")));
    const std::string base = "https://mcp.example/";
    EXPECT_FALSE(refused(oauth_connection(base + std::string(2'048 - base.size(), 'a'))));
    EXPECT_TRUE(refused(oauth_connection(base + std::string(2'049 - base.size(), 'a'))));
}

TEST(PluginAuthorization, SettingsFilesKeepWhatTheyHeldAndComeBack)
{
    TempDir temp;
    const std::string original = R"({"theme": "dark", "mcpServers": {"other": {"command": "x"}}})";
    write_file(temp / ".gemini" / "settings.json", original);
    {
        auto gemini = plugin_oauth_agent_command(AgentKind::gemini, oauth_connection(), temp.path());
        ASSERT_TRUE(gemini);
        auto document = boost::json::parse(read_file(temp / ".gemini" / "settings.json"));
        EXPECT_EQ(document.at("theme"), "dark");
        EXPECT_EQ(document.at("mcpServers").as_object().size(), 2u);
        EXPECT_EQ(document.at("mcpServers").at(gemini->server_name).at("type"), "http");
    }
    EXPECT_EQ(read_file(temp / ".gemini" / "settings.json"), original);
    {
        auto cursor = plugin_oauth_agent_command(AgentKind::cursor, oauth_connection(), temp.path());
        ASSERT_TRUE(cursor);
        EXPECT_EQ(cursor->arguments[0], "mcp");
        EXPECT_TRUE(fs::exists(temp / ".cursor" / "mcp.json"));
    }
    EXPECT_FALSE(fs::exists(temp / ".cursor"));
    for (const char* bad : {"not json", "[1]"}) {
        write_file(temp / ".gemini" / "settings.json", bad);
        EXPECT_FALSE(plugin_oauth_agent_command(AgentKind::gemini, oauth_connection(), temp.path()));
        EXPECT_EQ(read_file(temp / ".gemini" / "settings.json"), bad);
    }
}

TEST(CodexConnectors, OneEntryPerNameInNameOrder)
{
    PluginMcpServer http{"b_http", "http", {}, std::nullopt, "https://x/mcp", "TOKEN_VAR", "t", true};
    PluginMcpServer stdio{"a_stdio",    "stdio",      {"--serve"},  std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt, false};
    PluginMcpServer replaced = http;
    replaced.url = "https://y/mcp";
    replaced.auto_approve = false;
    EXPECT_EQ(*config_json_text(codex_mcp_servers_config({http, stdio, replaced})),
              R"({"a_stdio":{"args":["--serve"],"command":null},)"
              R"("b_http":{"bearer_token_env_var":"TOKEN_VAR","url":"https://y/mcp"}})");
    EXPECT_EQ(*config_json_text(codex_mcp_servers_config({http})),
              R"({"b_http":{"bearer_token_env_var":"TOKEN_VAR","default_tools_approval_mode":"approve",)"
              R"("url":"https://x/mcp"}})");
}

TEST(PersonalAgentConnectors, CarryTheTokenInTheirHeader)
{
    PluginMcpServer http{"h", "http", {}, std::nullopt, std::nullopt, "VAR", "tok", false};
    PluginMcpServer bare = http;
    bare.bearer_token.reset();
    PluginMcpServer stdio{"s", "stdio", {"a"}, "/bin/s", std::nullopt, std::nullopt, std::nullopt, true};
    EXPECT_EQ(boost::json::serialize(acp_plugin_mcp_servers({http, bare, stdio})),
              R"([{"headers":[{"name":"Authorization","value":"Bearer tok"}],"name":"h","type":"http","url":null},)"
              R"({"headers":[],"name":"h","type":"http","url":null},)"
              R"({"args":["a"],"command":"/bin/s","env":[],"name":"s"}])");
}

}  // namespace
}  // namespace qm
