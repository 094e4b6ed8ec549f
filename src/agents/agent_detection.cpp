#include "agents/agent_detection.h"

#include <utility>

namespace qm {

namespace {

const char* text_of(bool flag, const char* set, const char* clear) { return flag ? set : clear; }

const char* continuation_text(ContinuationSupport value)
{
    switch (value) {
    case ContinuationSupport::native: return "native";
    case ContinuationSupport::context_replay: return "context-replay";
    default: return "unsupported";
    }
}

const char* model_discovery_text(ModelDiscoverySupport value)
{
    switch (value) {
    case ModelDiscoverySupport::native: return "native";
    case ModelDiscoverySupport::manual: return "manual";
    default: return "unsupported";
    }
}

boost::json::value optional_text(const std::optional<std::string>& text)
{
    if (!text)
        return nullptr;
    return boost::json::value(*text);
}

}  // namespace

std::vector<DetectedAgentCli> detect_agent_clis()
{
    auto directories = process_path_directories();
    auto working_directory = current_working_directory();
    std::vector<DetectedAgentCli> detected;
    detected.reserve(agent_cli_manifest().size());
    for (const auto& adapter : agent_cli_manifest()) {
        DetectedAgentCli agent;
        agent.name = std::string(adapter.display_name);
        agent.executable_path = find_program_in(directories, working_directory, adapter.executable);
        agent.capabilities = adapter.capabilities;
        agent.missing = !agent.executable_path;
        agent.kind = adapter.kind;
        detected.push_back(std::move(agent));
    }
    return detected;
}

boost::json::object agent_capabilities_json(const AgentCliCapabilities& c)
{
    boost::json::object object;
    object.reserve(15);
    object.emplace("authentication", text_of(c.cli_managed_authentication, "cli-managed", "inspectable"));
    object.emplace("cancellation", c.cancellation);
    object.emplace("continuation", continuation_text(c.continuation));
    object.emplace("effortSelection", c.effort_selection);
    object.emplace("modelDiscovery", model_discovery_text(c.model_discovery));
    object.emplace("modelSelection", c.model_selection);
    object.emplace("needsInput", text_of(c.heuristic_needs_input, "heuristic", "structured"));
    object.emplace("output", text_of(c.text_output, "text", "structured"));
    object.emplace("plugins", c.plugins);
    object.emplace("readOnly", c.read_only);
    object.emplace("routine", c.routine);
    object.emplace("skills", c.skills);
    object.emplace("swarm", c.swarm);
    object.emplace("task", c.task);
    object.emplace("thread", c.thread);
    return object;
}

boost::json::object agent_catalog_entry(const DetectedAgentCli& agent)
{
    boost::json::object entry;
    entry.reserve(8);
    entry.emplace("availability", agent.missing ? "missing" : "available");
    entry.emplace("capabilities", agent_capabilities_json(agent.capabilities));
    entry.emplace("compatibility", optional_text(agent.compatibility));
    entry.emplace("compatibilityDetail", optional_text(agent.compatibility_detail));
    entry.emplace("executablePath", optional_text(agent.executable_path));
    entry.emplace("id", agent_kind_id(agent.kind));
    entry.emplace("name", agent.name);
    entry.emplace("version", optional_text(agent.version));
    return entry;
}

boost::json::array agent_capability_catalog_json()
{
    boost::json::array catalog;
    for (const auto& agent : detect_agent_clis())
        catalog.push_back(agent_catalog_entry(agent));
    return catalog;
}

}  // namespace qm
