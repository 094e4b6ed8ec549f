// A task's connectors reach its agents next to the browser tool server.
#include "run_fixture.h"

#include "plugins/plugin_credentials.h"
#include "plugins/plugin_servers.h"

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// Reads the environment of a live process from /proc, where entries are separated by NUL bytes
// instead of newlines. Each entry is split at its first equals sign, so "A=b=c" gives the name "A"
// and the value "b=c"; an entry without one is skipped. If the file can't be opened, the map comes
// back empty.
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
    // Inserts a connection row directly, using the id as its display name too and always marking
    // it enabled. The arguments are pasted into the SQL text, so none may contain a single quote.
    void add_connection(const std::string& id, const std::string& plugin, const std::string& configuration,
                        const std::string& policy, int connected = 1)
    {
        sql("INSERT INTO plugin_connections (id, plugin_id, name, transport, configuration_json, connected, enabled, "
            "tool_policy, created_at, updated_at) VALUES ('" +
            id + "', '" + plugin + "', '" + id + "', 'http', '" + configuration + "', " + std::to_string(connected) +
            ", 1, '" + policy + "', 'now', 'now')");
    }
};

// Codex, Claude Code and OpenCode each get the bearer connector as the
// application's relay side mode and the token nowhere: not in their
// configuration, not on their command line, not in their environment.
TEST_F(RunConnectorsTest, AssignedConnectorsReachTheAgentWithoutTheirTokens)
{
    add_repository_workspace();
    ::setenv("FAKE_RUN_MODE", "ask", 1);
    const std::string docs_id = "00000000-0000-4000-8000-0000000000d1";
    add_connection(docs_id, "Docs", R"({"authMode":"bearer","url":"https://docs.example/mcp"})", "allow");
    add_connection("open-2", "Open", R"({"url":"http://127.0.0.1:9/mcp"})", "ask");
    add_connection("oauth-3", "Signin", R"({"authMode":"oauth","url":"https://signin.example/mcp"})", "allow");
    add_connection("denied-4", "Denied", R"({"url":"https://denied.example/mcp"})", "deny");
    add_connection("offline-5", "Offline", R"({"url":"https://offline.example/mcp"})", "allow", 0);
    add_connection("unbound-6", "Unbound", R"({"url":"https://unbound.example/mcp"})", "allow");
    const std::string token = "bearer-secret-123";
    // The token is stored under the connection id, and its text is distinctive enough to be
    // searched for later.
    ASSERT_TRUE(write_plugin_credential(keychain_in(temp_ / "data"), docs_id, token));
    const auto docs = plugin_mcp_server_name("Docs", docs_id);
    const auto open = plugin_mcp_server_name("Open", "open-2");
    const auto signin = plugin_mcp_server_name("Signin", "oauth-3");

    for (auto agent : {AgentKind::claude, AgentKind::codex, AgentKind::opencode}) {
        auto request = task_request({agent});
        // "unbound-6" is left out, so it exists as a connection that the task did not select.
        request.plugin_ids = {docs_id, "open-2", "oauth-3", "denied-4", "offline-5"};
        auto task = create_task(request);
        ASSERT_EQ(task.runs.size(), 1u);
        const auto& run = task.runs[0];
        ASSERT_EQ(run.status, AgentRunStatus::running);
        // Waiting for the question shows that the agent is up, so its arguments and its /proc
        // entry can be read while it waits.
        ASSERT_TRUE(wait_for_output(run.id, "question: shall I go on?"));
        auto arguments = recorded_arguments(run.id);
        ASSERT_TRUE(run.pid);
        auto environment = process_environment(*run.pid);
        // Arguments and environment are joined into one text, so the same searches serve all three
        // agents, whichever of the two carries the configuration.
        std::string everything;
        for (const auto& argument : arguments)
            everything += argument + "\n";
        for (const auto& [name, value] : environment)
            everything += name + "=" + value + "\n";
        for (const auto& name : {docs, open, signin})
            EXPECT_NE(everything.find(name), std::string::npos) << name;
        EXPECT_NE(everything.find("--quillmarrow-remote-bearer-mcp"), std::string::npos);
        EXPECT_NE(everything.find("https://docs.example/mcp"), std::string::npos);
        // The search is case-sensitive and matches the lower-case id and host, not the plugin name
        // "Denied". It covers the whole environment, so an unrelated variable containing "denied"
        // would fail it as well; the same goes for "offline" below.
        EXPECT_EQ(everything.find("denied"), std::string::npos);
        EXPECT_EQ(everything.find("offline"), std::string::npos);
        EXPECT_EQ(everything.find(token), std::string::npos) << agent_kind_id(agent);

        if (agent == AgentKind::claude) {
            auto config = std::find(arguments.begin(), arguments.end(), "--mcp-config");
            ASSERT_NE(config, arguments.end());
            // The JSON text is the argument right after the flag.
            auto servers = boost::json::parse(*(config + 1)).at("mcpServers").as_object();
            // The whole array is compared, so an extra, missing or reordered argument fails. The
            // relay is told which connection to use by id.
            EXPECT_EQ(servers.at(docs).at("args"),
                      (boost::json::array{"--quillmarrow-remote-bearer-mcp", "--connection", docs_id, "--endpoint",
                                          "https://docs.example/mcp"}));
            // Without an auth mode, the connector is given by its own URL, with no relay in
            // between.
            EXPECT_EQ(servers.at(open).at("url"), "http://127.0.0.1:9/mcp");
            // Tools of the "allow" connectors are approved; the "ask" one asks.
            auto tools = *(std::find(arguments.begin(), arguments.end(), "--allowedTools") + 1);
            // The trailing "__*" covers every tool of that server in a single entry.
            EXPECT_NE(tools.find("mcp__" + docs + "__*"), std::string::npos);
            EXPECT_EQ(tools.find("mcp__" + open + "__*"), std::string::npos);
        }
        // The agent is still waiting on its question, so each pass cancels its task before the
        // next agent starts.
        ASSERT_EQ(outcome(cancel_task(*services_, {task.id}, DocumentForm::whole)), "ok");
    }
}

}  // namespace
}  // namespace qm::testing
