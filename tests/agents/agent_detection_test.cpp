#include "agents/agent_detection.h"

#include "agents/catalog_fixture.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qm {
namespace {

using namespace qm::testing;
namespace fs = std::filesystem;

std::optional<std::string> detected_path(AgentKind kind)
{
    for (const auto& agent : detect_agent_clis())
        if (agent.kind == kind)
            return agent.executable_path;
    ADD_FAILURE() << "not detected at all";
    return std::nullopt;
}

TEST(AgentDetection, FindsEachAgentOnPathInManifestOrder)
{
    FakeAgents agents;
    auto codex = agents.install("codex");
    auto cursor = agents.install("cursor-agent");
    auto detected = detect_agent_clis();
    ASSERT_EQ(detected.size(), 15u);
    EXPECT_EQ(detected[0].kind, AgentKind::codex);
    EXPECT_EQ(detected[0].executable_path, codex.string());
    EXPECT_FALSE(detected[0].missing);
    EXPECT_EQ(detected[7].kind, AgentKind::cursor);
    EXPECT_EQ(detected[7].executable_path, cursor.string());
    EXPECT_EQ(detected[1].name, "Claude Code");
    EXPECT_TRUE(detected[1].missing);
    EXPECT_FALSE(detected[1].executable_path || detected[1].version || detected[1].compatibility);
}

TEST(AgentDetection, TakesTheEarliestExecutableFileAndSkipsUnsafeEntries)
{
    FakeAgents agents;
    TempDir second;
    write_file(second / "claude", "#!/bin/sh\n");
    ::chmod((second / "claude").c_str(), 0755);
    write_file(second / "opencode", "#!/bin/sh\n");
    ::chmod((second / "opencode").c_str(), 0755);
    // Not executable; a folder named like the program.
    write_file(agents.bin() / "opencode", "#!/bin/sh\n");
    ::chmod((agents.bin() / "opencode").c_str(), 0644);
    fs::create_directories(agents.bin() / "claude");
    auto relative = fs::relative(agents.bin(), fs::current_path()).string();
    auto codex = agents.install("codex");
    ::setenv("PATH", (":" + relative + ":" + agents.bin().string() + ":" + second.path().string()).c_str(), 1);
    clear_discovery_cache();

    EXPECT_EQ(detected_path(AgentKind::claude), (second / "claude").string());
    EXPECT_EQ(detected_path(AgentKind::opencode), (second / "opencode").string());
    // Found through the absolute entry, never through the relative one.
    EXPECT_EQ(detected_path(AgentKind::codex), codex.string());

    ::unsetenv("PATH");
    for (const auto& agent : detect_agent_clis())
        EXPECT_TRUE(agent.missing) << agent.name;
}

// Snapshots share one detection; it is never older than what PATH, the
// working folder and the discovery cache say now.
TEST(AgentDetection, TheSharedDetectionFollowsPathAndTheDiscoveryCache)
{
    FakeAgents agents;
    auto before = cached_agent_detection();
    ASSERT_EQ(before->agents.size(), 15u);
    EXPECT_TRUE(before->agents[0].missing);
    auto codex = agents.install("codex");  // forgets earlier file checks
    auto installed = cached_agent_detection();
    EXPECT_EQ(installed->agents[0].executable_path, codex.string());
    ASSERT_EQ(installed->catalog.size(), 15u);
    EXPECT_EQ(installed->catalog[0], boost::json::value(agent_catalog_entry(installed->agents[0])));

    TempDir other;
    ::setenv("PATH", other.path().c_str(), 1);
    EXPECT_TRUE(cached_agent_detection()->agents[0].missing);
    ::setenv("PATH", agents.bin().c_str(), 1);
    EXPECT_EQ(cached_agent_detection()->agents[0].executable_path, codex.string());
}

TEST(AgentCatalogue, ListsFifteenAgentsWithSortedMembers)
{
    FakeAgents agents;
    auto cursor = agents.install("cursor-agent");
    auto catalogue = agent_capability_catalog_json();
    ASSERT_EQ(catalogue.size(), 15u);
    const auto& entry = catalogue[7].as_object();
    EXPECT_EQ(boost::json::serialize(entry),
              R"({"availability":"available","capabilities":{"authentication":"cli-managed","cancellation":true,)"
              R"("continuation":"native","effortSelection":false,"modelDiscovery":"native","modelSelection":true,)"
              R"("needsInput":"heuristic","output":"structured","plugins":true,"readOnly":false,"routine":true,)"
              R"("skills":false,"swarm":true,"task":true,"thread":true},"compatibility":null,)"
              R"("compatibilityDetail":null,"executablePath":")" +
                  cursor.string() + R"(","id":"cursor","name":"Cursor Agent","version":null})");
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        if (i == 7)
            continue;
        EXPECT_EQ(catalogue[i].at("availability"), "missing");
        EXPECT_TRUE(catalogue[i].at("executablePath").is_null());
    }
    EXPECT_EQ(catalogue[3].at("capabilities").at("output"), "text");
    EXPECT_EQ(catalogue[5].at("capabilities").at("continuation"), "context-replay");
    EXPECT_EQ(catalogue[4].at("capabilities").at("modelDiscovery"), "unsupported");
    EXPECT_EQ(catalogue[0].at("capabilities").at("authentication"), "inspectable");
}

}  // namespace
}  // namespace qm
