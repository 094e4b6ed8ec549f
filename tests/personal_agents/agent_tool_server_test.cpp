// The personal-agent tool server of the real executable, driven by the
// official MCP SDK client (from the npm cache that scripts/setup-npm.sh
// fills), forwarding to a turn's tool endpoint.

#include "agent_fixture.h"

#include "personal_agents/tool_endpoint.h"
#include "support/app_process.h"

#include <cstdio>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

TEST(PersonalAgentToolServer, TheSdkClientListsAndCallsTheTools)
{
    // Before the fixture gives the process a HOME of its own.
    const char* npm = std::getenv("QUILLMARROW_NPM_DIR");
    auto sdk = (npm ? fs::path(npm) : fs::path(std::getenv("HOME")) / ".cache" / "quillmarrow-npm") / "mcp-sdk" /
               "node_modules" / "@modelcontextprotocol" / "sdk";
    AgentFixture fixture;
    auto id = fixture.create("Ada");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto settings = load_agent_settings(fixture.data.path(), id)->as_object();
    auto endpoint = start_agent_tool_endpoint(*fixture.service, fixture.environment, settings, std::nullopt, 0, stop);
    ASSERT_TRUE(endpoint);
    ASSERT_TRUE(fs::exists(sdk / "package.json")) << "run scripts/setup-npm.sh";
    auto command = "QM_MCP_SDK_DIR='" + sdk.string() +
                   "' QUILLMARROW_AGENT_TOOL_PORT=" + std::to_string((*endpoint)->port()) +
                   " QUILLMARROW_AGENT_TOOL_TOKEN=" + (*endpoint)->token() + " " + find_on_path("node").string() + " " +
                   (fs::path(QM_TEST_FIXTURES_DIR) / "personal_agents" / "mcp_tool_client.mjs").string() + " " +
                   QM_EXECUTABLE;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (auto count = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, count);
    EXPECT_EQ(::pclose(pipe), 0) << output;
    auto result = json::parse(output);
    EXPECT_EQ(result.at("tools"), json::parse(R"(["read_memory","remember","list_routines","save_routine",
        "set_routine_enabled","list_agents","message_agent","show_agent_browser","show_document","show_browser"])"));
    EXPECT_EQ(result.at("remembered"), R"({"remembered":true})");
    EXPECT_EQ(result.at("memory"), (std::string(INITIAL_MEMORY) + "\n- the user likes green tea\n").c_str());
}

// The server's own line rules, on raw input: lines up to 64,000 bytes (line
// feed included) are read, a longer one ends the server, a line that is not
// UTF-8 is skipped, an unknown method gets its error and a last line without
// a line feed still counts.
TEST(PersonalAgentToolServer, ReadsLinesByItsRules)
{
    auto line = [](const std::string& id, std::size_t length) {
        std::string head = R"({"id":)" + id + R"(,"method":"ping","pad":")";
        std::string tail = "\"}\n";
        return head + std::string(length - head.size() - tail.size(), 'x') + tail;
    };
    auto serve = [](const std::string& input) {
        return run_program({"env", "-i", "QUILLMARROW_AGENT_TOOL_PORT=65000",
                            "QUILLMARROW_AGENT_TOOL_TOKEN=6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", QM_EXECUTABLE,
                            "--quillmarrow-personal-agent-mcp"},
                           input);
    };
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    const std::vector<Case> cases{
        {"longest line, bad UTF-8, unknown method, no final line feed",
         line("1", 64'000) + "{\"id\":9,\"method\":\"ping\",\"x\":\"\xff\"}\n" + R"({"id":2,"method":"nope"})" + "\n" +
             R"({"method":"ping"})" + "\n" + R"({"id":"3","method":"ping"})",
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
         "{\"error\":{\"code\":-32601,\"message\":\"Unknown method\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"
         "{\"id\":\"3\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
        {"a line one byte too long ends the server", line("1", 64'001) + R"({"id":2,"method":"ping"})" + "\n", ""},
        {"initialize echoes the protocol version",
         R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
         "\n",
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"2025-06-18\","
         "\"serverInfo\":{\"name\":\"quillmarrow_agents\",\"version\":\"1\"}}}\n"},
    };
    for (const auto& test : cases) {
        auto result = serve(test.input);
        EXPECT_EQ(result.status, 0) << test.name;
        EXPECT_EQ(result.output, test.output) << test.name;
    }
}

}  // namespace
}  // namespace qm::testing
