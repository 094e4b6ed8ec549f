// A task's connectors reach its agents next to the browser tool server, with
// bearer tokens only in the agent's environment.
#include "run_fixture.h"

#include "platform/keychain/keychain.h"
#include "plugins/plugin_servers.h"

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> process_environment(std::int64_t pid)
{
    std::ifstream stream("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::map<std::string, std::string> environment;
    std::string entry;
    while (std::getline(stream, entry, '\0'))
        if (auto equals = entry.find('='); equals != std::string::npos)
            environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    return environment;
}

class RunConnectorsTest : public RunStoreTest {
protected:
    void add_connection(const std::string& id, const std::string& plugin, const std::string& configuration,
                        const std::string& policy, int connected = 1)
    {
        sql("INSERT INTO plugin_connections (id, plugin_id, name, transport, configuration_json, connected, enabled, "
            "tool_policy, created_at, updated_at) VALUES ('" + id + "', '" + plugin + "', '" + id + "', 'http', '" +
            configuration + "', " + std::to_string(connected) + ", 1, '" + policy + "', 'now', 'now')");
    }
};

TEST_F(RunConnectorsTest, AssignedConnectorsReachTheAgentAndTheirTokensStayInItsEnvironment)
{
    add_repository_workspace();
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    add_connection("docs-1", "Docs", R"({"authMode":"bearer","url":"https://docs.example/mcp"})", "allow");
    add_connection("open-2", "Open", R"({"url":"http://127.0.0.1:9/mcp"})", "ask");
    add_connection("oauth-3", "Signin", R"({"authMode":"oauth","url":"https://signin.example/mcp"})", "allow");
    add_connection("denied-4", "Denied", R"({"url":"https://denied.example/mcp"})", "deny");
    add_connection("offline-5", "Offline", R"({"url":"https://offline.example/mcp"})", "allow", 0);
    add_connection("unbound-6", "Unbound", R"({"url":"https://unbound.example/mcp"})", "allow");
    const std::string token = "bearer-secret-123";
    ASSERT_EQ(write_keychain_item(keychain_in(temp_ / "data"), plugin_bearer_account("docs-1"), token),
              KEYCHAIN_SUCCESS);

    auto request = task_request({AgentKind::claude});
    request.plugin_ids = {"docs-1", "open-2", "oauth-3", "denied-4", "offline-5"};
    auto task = create_task(request);
    ASSERT_EQ(task.runs.size(), 1u);
    const auto& run = task.runs[0];
    ASSERT_EQ(run.status, AgentRunStatus::running);
    ASSERT_TRUE(wait_for_output(run.id, "question: shall I go on?"));

    auto arguments = recorded_arguments(run.id);
    auto config = std::find(arguments.begin(), arguments.end(), "--mcp-config");
    ASSERT_NE(config, arguments.end());
    auto servers = boost::json::parse(*(config + 1)).at("mcpServers").as_object();
    const auto docs = plugin_mcp_server_name("Docs", "docs-1");
    const auto open = plugin_mcp_server_name("Open", "open-2");
    EXPECT_EQ(servers.size(), 3u) << boost::json::serialize(servers);
    EXPECT_EQ(servers.at(docs).at("headers").at("Authorization"), "Bearer ${QUILLMARROW_MCP_BEARER_DOCS_1}");
    EXPECT_EQ(servers.at(open).at("url"), "http://127.0.0.1:9/mcp");
    // Tools of the "allow" connector are approved; the "ask" one asks.
    auto tools = *(std::find(arguments.begin(), arguments.end(), "--allowedTools") + 1);
    EXPECT_NE(tools.find("mcp__" + docs + "__*"), std::string::npos);
    EXPECT_EQ(tools.find("mcp__" + open + "__*"), std::string::npos);
    for (const auto& argument : arguments)
        EXPECT_EQ(argument.find(token), std::string::npos) << argument;

    ASSERT_TRUE(run.pid);
    auto environment = process_environment(*run.pid);
    EXPECT_EQ(environment["QUILLMARROW_MCP_BEARER_DOCS_1"], token);
    EXPECT_EQ(environment["QUILLMARROW_BROWSER_SESSION"], run.id);
    ASSERT_EQ(outcome(phase_seven_cancel_task(*services_, {task.id})), "ok");
}

TEST_F(RunConnectorsTest, ConnectorsFollowTheApprovalFlags)
{
    PluginConnection allow{"a", "p", "a", "http", {{"url", "https://a/mcp"}}, true, true, "allow"};
    PluginConnection ask{"b", "p", "b", "http", {{"url", "https://b/mcp"}}, true, true, "ask"};
    auto approvals = [&](bool auto_approval, bool yolo) {
        std::vector<bool> flags;
        for (const auto& server : build_plugin_mcp_servers({allow, ask}, auto_approval, yolo, {}))
            flags.push_back(server.auto_approve);
        return flags;
    };
    EXPECT_EQ(approvals(false, true), (std::vector<bool>{false, false}));
    EXPECT_EQ(approvals(true, true), (std::vector<bool>{true, true}));
    EXPECT_EQ(approvals(true, false), (std::vector<bool>{true, false}));

    PluginConnection long_url = allow;
    long_url.configuration["url"] = "https://x/" + std::string(2'040, 'a');
    PluginConnection plain_http = allow;
    plain_http.configuration["url"] = "http://example.com/mcp";
    PluginConnection bearer = allow;
    bearer.id = "Conn-x9";
    bearer.configuration["authMode"] = "bearer";
    auto servers = build_plugin_mcp_servers({long_url, plain_http, bearer}, true, false, {});
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].bearer_environment, "QUILLMARROW_MCP_BEARER_CONN_X9");
    EXPECT_FALSE(servers[0].bearer_token);
    EXPECT_TRUE(has_unknown_plugin_id({"a", "zzz"}, {allow}));
    EXPECT_FALSE(has_unknown_plugin_id({"a"}, {allow}));
}

}  // namespace
}  // namespace qm::testing
