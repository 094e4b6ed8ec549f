/*
 * Checks the search for agent programs on PATH, the detection result shared between callers and
 * the JSON catalogue built from it. FakeAgents supplies a folder of programs, and its install
 * returns the path that detection should report. Results are listed in a fixed order and include
 * agents that are not installed, so the tests address entries by index, such as 0 for codex and 7
 * for cursor. PATH is changed in the environment of the test process itself, and found files are
 * remembered between calls, so the order of installing, changing PATH and clearing the cache
 * matters.
 */
#include "agents/agent_detection.h"

#include "agents/catalog_fixture.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qm {
namespace {

using namespace qm::testing;
namespace fs = std::filesystem;

// Gives the program path that a new detection reports for one kind. An agent that is listed but
// not installed gives an empty result without complaint; an agent that is not listed at all also
// fails the running test, so the two cases cannot be confused.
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
    // Agents without a program are listed too, so the size stays 15 with only two installed. That
    // is fewer than ALL_AGENT_KINDS holds: cursor is at index 7 because gemini and aider, which
    // come before it there, have no entry here.
    ASSERT_EQ(detected.size(), 15u);
    EXPECT_EQ(detected[0].kind, AgentKind::codex);
    EXPECT_EQ(detected[0].executable_path, codex.string());
    EXPECT_FALSE(detected[0].missing);
    EXPECT_EQ(detected[7].kind, AgentKind::cursor);
    EXPECT_EQ(detected[7].executable_path, cursor.string());
    EXPECT_EQ(detected[1].name, "Claude Code");
    EXPECT_TRUE(detected[1].missing);
    // True if any one of the three is set, so this expects all of them to be empty for a missing
    // agent.
    EXPECT_FALSE(detected[1].executable_path || detected[1].version || detected[1].compatibility);
}

TEST(AgentDetection, TakesTheEarliestExecutableFileAndSkipsUnsafeEntries)
{
    FakeAgents agents;
    TempDir second;
    // The second folder gets usable copies of both programs, while the earlier folder gets only
    // things that must be passed over: a file without the execute bit and a folder.
    write_file(second / "claude", "#!/bin/sh\n");
    ::chmod((second / "claude").c_str(), 0755);
    write_file(second / "opencode", "#!/bin/sh\n");
    ::chmod((second / "opencode").c_str(), 0755);
    // Not executable; a folder named like the program.
    write_file(agents.bin() / "opencode", "#!/bin/sh\n");
    ::chmod((agents.bin() / "opencode").c_str(), 0644);
    fs::create_directories(agents.bin() / "claude");
    // Names the same folder as the absolute entry, but seen from the working folder. PATH below
    // then reads: an empty entry, this one, the absolute folder, the second folder.
    auto relative = fs::relative(agents.bin(), fs::current_path()).string();
    auto codex = agents.install("codex");
    ::setenv("PATH", (":" + relative + ":" + agents.bin().string() + ":" + second.path().string()).c_str(), 1);
    // The files above were written and their modes changed directly, not through install, so
    // earlier file checks have to be forgotten here before detection runs.
    clear_discovery_cache();

    EXPECT_EQ(detected_path(AgentKind::claude), (second / "claude").string());
    EXPECT_EQ(detected_path(AgentKind::opencode), (second / "opencode").string());
    // Found through the absolute entry, never through the relative one.
    EXPECT_EQ(detected_path(AgentKind::codex), codex.string());

    ::unsetenv("PATH");
    // Without a PATH variable the detection still lists its agents and marks each one missing,
    // rather than failing.
    for (const auto& agent : detect_agent_clis())
        EXPECT_TRUE(agent.missing) << agent.name;
}

// Snapshots share one detection; it is never older than what PATH, the
// working folder and the discovery cache say now.
TEST(AgentDetection, TheSharedDetectionFollowsPathAndTheDiscoveryCache)
{
    FakeAgents agents;
    // This snapshot is taken before anything is installed, so the later change for codex can come
    // only from a new detection.
    auto before = cached_agent_detection();
    ASSERT_EQ(before->agents.size(), 15u);
    EXPECT_TRUE(before->agents[0].missing);
    auto codex = agents.install("codex");  // forgets earlier file checks
    auto installed = cached_agent_detection();
    EXPECT_EQ(installed->agents[0].executable_path, codex.string());
    // A snapshot carries the finished catalogue entries beside the agents, in matching positions:
    // entry 0 is what agent_catalog_entry makes of agent 0.
    ASSERT_EQ(installed->catalog.size(), 15u);
    EXPECT_EQ(installed->catalog[0], boost::json::value(agent_catalog_entry(installed->agents[0])));

    // An empty folder takes the place of the whole PATH. No cache is cleared from here on, so the
    // change of the variable alone must lead to a new detection, and setting it back must find
    // codex again.
    TempDir other;
    ::setenv("PATH", other.path().c_str(), 1);
    EXPECT_TRUE(cached_agent_detection()->agents[0].missing);
    ::setenv("PATH", agents.bin().c_str(), 1);
    EXPECT_EQ(cached_agent_detection()->agents[0].executable_path, codex.string());
}

TEST(AgentCatalogue, ListsFifteenAgentsWithSortedMembers)
{
    FakeAgents agents;
    // Only one program is installed, so a single entry is available and the loop further down can
    // expect the others to be missing.
    auto cursor = agents.install("cursor-agent");
    auto catalogue = agent_capability_catalog_json();
    ASSERT_EQ(catalogue.size(), 15u);
    const auto& entry = catalogue[7].as_object();
    // Compared as text because the sorted order of the members is part of the check, and comparing
    // two JSON objects would ignore order. Values that are not known are written as null instead
    // of being left out, as version and compatibility are here.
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
    // Samples one differing capability from each of several agents: index 3 is copilot, 5 is
    // cline, 4 is goose and 0 is codex, the same positions as in the detection.
    EXPECT_EQ(catalogue[3].at("capabilities").at("output"), "text");
    EXPECT_EQ(catalogue[5].at("capabilities").at("continuation"), "context-replay");
    EXPECT_EQ(catalogue[4].at("capabilities").at("modelDiscovery"), "unsupported");
    EXPECT_EQ(catalogue[0].at("capabilities").at("authentication"), "inspectable");
}

// Every agent's capabilities as the catalogue writes them: each key that is
// set or has a word, in the written order (every object has the same keys).
TEST(AgentCatalogue, WritesEachAgentsCapabilities)
{
    // All agents go into one string, so a single comparison shows every difference at once.
    std::string written;
    // Runs over every kind, including gemini, aider and deepseek, which the catalogue of fifteen
    // does not list.
    for (auto kind : ALL_AGENT_KINDS) {
        auto capabilities = agent_capabilities_json(agent_cli_capabilities(kind));
        // This 15 counts capability keys, not agents. A flag that is false and a key that is
        // absent look the same in the text below, so only this size check notices a lost key.
        EXPECT_EQ(capabilities.size(), 15u) << agent_kind_id(kind);
        written += std::string(agent_kind_id(kind)) + ":";
        for (const auto& [key, value] : capabilities) {
            // Words are written as key=word and true flags as the bare key, while false flags are
            // skipped. Gemini's line therefore has "cancellation" but no "plugins".
            if (value.is_string())
                written += " " + std::string(key) + "=" + std::string(value.as_string());
            else if (value.as_bool())
                written += " " + std::string(key);
        }
        written += "\n";
    }
    EXPECT_EQ(
        written,
        "codex: authentication=inspectable cancellation continuation=native effortSelection modelDiscovery=native modelSelection needsInput=heuristic output=structured plugins readOnly routine skills swarm task thread\n"
        "claude: authentication=inspectable cancellation continuation=native effortSelection modelDiscovery=native modelSelection needsInput=heuristic output=structured plugins readOnly routine skills swarm task thread\n"
        "opencode: authentication=inspectable cancellation continuation=native effortSelection modelDiscovery=native modelSelection needsInput=heuristic output=structured plugins routine skills swarm task thread\n"
        "gemini: authentication=cli-managed cancellation continuation=context-replay modelDiscovery=unsupported needsInput=heuristic output=text\n"
        "copilot: authentication=cli-managed cancellation continuation=native modelDiscovery=native modelSelection needsInput=heuristic output=text plugins skills swarm task\n"
        "aider: authentication=cli-managed cancellation continuation=context-replay modelDiscovery=unsupported needsInput=heuristic output=text\n"
        "goose: authentication=cli-managed cancellation continuation=native modelDiscovery=unsupported needsInput=heuristic output=structured plugins skills swarm task\n"
        "cline: authentication=cli-managed cancellation continuation=context-replay effortSelection modelDiscovery=native modelSelection needsInput=heuristic output=structured plugins readOnly skills swarm task\n"
        "amp: authentication=cli-managed cancellation continuation=context-replay modelDiscovery=unsupported needsInput=heuristic output=structured plugins skills swarm task\n"
        "cursor: authentication=cli-managed cancellation continuation=native modelDiscovery=native modelSelection needsInput=heuristic output=structured plugins routine swarm task thread\n"
        "droid: authentication=cli-managed cancellation continuation=context-replay effortSelection modelDiscovery=native modelSelection needsInput=heuristic output=structured plugins routine skills swarm task thread\n"
        "deepseek: authentication=cli-managed cancellation continuation=context-replay modelDiscovery=unsupported needsInput=heuristic output=text\n"
        "grok: authentication=cli-managed cancellation continuation=native effortSelection modelDiscovery=native modelSelection needsInput=heuristic output=structured plugins routine skills swarm task thread\n"
        "antigravity: authentication=cli-managed cancellation continuation=native effortSelection modelDiscovery=native modelSelection needsInput=heuristic output=structured plugins readOnly routine skills swarm task thread\n"
        "omp: authentication=cli-managed cancellation continuation=native effortSelection modelDiscovery=native modelSelection needsInput=heuristic output=structured swarm task thread\n"
        "command-code: authentication=cli-managed cancellation continuation=native effortSelection modelDiscovery=native modelSelection needsInput=heuristic output=structured swarm task thread\n"
        "pi: authentication=cli-managed cancellation continuation=native effortSelection modelDiscovery=native modelSelection needsInput=heuristic output=structured swarm task thread\n"
        "kilo: authentication=cli-managed cancellation continuation=native modelDiscovery=native modelSelection needsInput=heuristic output=structured swarm task thread\n");
}

}  // namespace
}  // namespace qm
