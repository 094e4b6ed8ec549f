/*
 * Searches a list of directories for each agent of the manifest and turns the findings into JSON
 * catalogue entries. detect_agent_clis returns a new result on each call, while
 * cached_agent_detection shares one result between threads until its source changes or its time
 * runs out. The shared result, its source and the change listener sit in one structure behind a
 * mutex. Neither the search nor the listener runs while that mutex is held.
 */
#include "agents/agent_detection.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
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

// Gives one entry per manifest agent, found or not, in manifest order. Compatibility, its detail
// and the version stay unset, because no program is run here; the catalogue shows them as null.
std::vector<DetectedAgentCli> detect_agent_clis_in(const std::vector<std::string>& directories,
                                                   const std::optional<std::string>& working_directory)
{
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

}  // namespace

std::vector<DetectedAgentCli> detect_agent_clis()
{
    return detect_agent_clis_in(process_path_directories(), current_working_directory());
}

boost::json::object agent_capabilities_json(const AgentCliCapabilities& c)
{
    boost::json::object object;
    // Matches the fifteen members added below; adjust it along with them. The keys go in by
    // ascending byte order, which is also the order in which they are written out.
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
    // The key differs from the field: `team_run` is published as "swarm".
    object.emplace("swarm", c.team_run);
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

namespace {

// What a detection was made from.
struct DetectionSource {
    // An unset PATH and an empty one are different sources, so switching between them makes a new
    // detection.
    std::optional<std::string> path;
    std::optional<std::string> working_directory;
    std::uint64_t generation = 0;
    bool operator==(const DetectionSource&) const = default;
};

DetectionSource current_detection_source()
{
    const char* path = std::getenv("PATH");
    // The text is copied at once, since the pointer from getenv may stop being valid when the
    // environment is changed.
    return {path ? std::optional<std::string>(path) : std::nullopt, current_working_directory(),
            discovery_cache_generation()};
}

struct SharedDetection {
    // Guards all the other fields. Both pointers are copied out under it, so a reader can go on
    // using what it got after another thread replaces them.
    std::mutex mutex;
    DetectionSource source;
    std::chrono::steady_clock::time_point made_at;
    std::shared_ptr<const AgentDetection> detection;
    std::shared_ptr<const std::function<void()>> changed;
};

SharedDetection& shared_detection()
{
    static SharedDetection shared;
    return shared;
}

}  // namespace

std::shared_ptr<const AgentDetection> cached_agent_detection()
{
    // Read before the search and stored with its result. If PATH or the generation changes while
    // the search runs, the stored source is already outdated and the next call searches again.
    auto source = current_detection_source();
    auto& shared = shared_detection();
    {
        std::lock_guard lock(shared.mutex);
        if (shared.detection && shared.source == source &&
            std::chrono::steady_clock::now() - shared.made_at < std::chrono::seconds(DISCOVERY_CACHE_TTL_SECONDS))
            return shared.detection;
    }
    // The search runs outside the lock, as the discovery cache's checks do;
    // callers that miss together each search, and the last one is kept.
    auto made_at = std::chrono::steady_clock::now();
    auto detection = std::make_shared<AgentDetection>();
    // Searches the PATH held in `source` instead of reading the variable again, so that the result
    // belongs to the source it is stored under. An unset PATH searches no directories.
    detection->agents = detect_agent_clis_in(source.path ? searchable_path_directories(*source.path)
                                                         : std::vector<std::string>{},
                                             source.working_directory);
    for (const auto& agent : detection->agents)
        detection->catalog.push_back(agent_catalog_entry(agent));
    std::shared_ptr<const std::function<void()>> changed;
    {
        std::lock_guard lock(shared.mutex);
        // The first detection has nothing to differ from and so calls nobody. Comparing catalogues
        // means that a changed executable path also counts as a change, not just an agent that
        // appears or goes.
        if (shared.detection && shared.detection->catalog != detection->catalog)
            changed = shared.changed;
        shared.source = std::move(source);
        shared.made_at = made_at;
        shared.detection = detection;
    }
    // Called after the lock is released, so a listener may itself call cached_agent_detection or
    // on_agents_found_change without a deadlock. The second test skips an empty function, whose
    // call would throw.
    if (changed && *changed)
        (*changed)();
    // Each caller gets the detection it made, even if another thread has stored a different one
    // meanwhile.
    return detection;
}

void on_agents_found_change(std::function<void()> listener)
{
    auto& shared = shared_detection();
    // A detection that copied the earlier listener keeps it alive and may still call it after this
    // function returns, so whatever a listener captures must outlive its replacement.
    auto held = std::make_shared<const std::function<void()>>(std::move(listener));
    std::lock_guard lock(shared.mutex);
    shared.changed = std::move(held);
}

}  // namespace qm
