// The personal-agent tool server of the real executable, driven by the
// official MCP SDK client (from the npm cache that scripts/setup-npm.sh
// fills), forwarding to a turn's tool endpoint.

#include "agent_fixture.h"

#include "personal_agents/tool_endpoint.h"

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
    auto command = "QM_MCP_SDK_DIR='" + sdk.string() + "' QUILLMARROW_AGENT_TOOL_PORT=" +
                   std::to_string((*endpoint)->port()) + " QUILLMARROW_AGENT_TOOL_TOKEN=" + (*endpoint)->token() + " " +
                   find_on_path("node").string() + " " +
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

}  // namespace
}  // namespace qm::testing
