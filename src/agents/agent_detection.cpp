#include "agents/agent_detection.h"

#include "common/guarded.h"
#include "common/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <climits>
#include <unordered_map>
#include <utility>

namespace qm {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct CacheEntry {
    Clock::time_point checked_at;
    bool is_file = false;
};

// Keyed by (working directory, path) with repeated separators collapsed, so
// that both compare component by component, and a relative path checked from
// two folders is two entries.
using CacheMap = std::unordered_map<std::string, CacheEntry>;

void append_collapsed(std::string& key, std::string_view path)
{
    for (char c : path)
        if (c != '/' || key.empty() || key.back() != '/')
            key.push_back(c);
}

std::string cache_key(const std::string& directory, std::string_view path)
{
    std::string key;
    key.reserve(directory.size() + path.size() + 1);
    append_collapsed(key, directory);
    key.push_back('\0');
    append_collapsed(key, path);
    return key;
}

Guarded<CacheMap>& discovery_cache()
{
    static Guarded<CacheMap> cache;
    return cache;
}

bool is_fresh(const CacheEntry& entry, Clock::time_point now)
{
    return now - entry.checked_at < std::chrono::seconds(DISCOVERY_CACHE_TTL_SECONDS);
}

bool check_is_file(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool has_execute_bit(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && (status.st_mode & 0111) != 0;
}

std::optional<std::string> current_directory()
{
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer))
        return std::nullopt;
    return std::string(buffer);
}

// A poisoned cache is only a cache: its entries are dropped and it is used
// again.
CacheMap& usable(Guarded<CacheMap>::Guard& guard)
{
    if (guard.poisoned()) {
        guard->clear();
        guard.clear_poison();
    }
    return *guard;
}

std::string joined(const std::string& directory, std::string_view name)
{
    std::string candidate = directory;
    if (!candidate.ends_with('/'))
        candidate += '/';
    candidate += name;
    return candidate;
}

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

namespace {

// The check of `path` as seen from `directory`, the working folder read once
// by the caller.
bool cached_is_file_from(const std::optional<std::string>& directory, const std::string& path)
{
    if (!directory)
        return check_is_file(path);
    auto key = cache_key(*directory, path);
    {
        auto guard = discovery_cache().lock();
        auto& cache = usable(guard);
        if (auto found = cache.find(key); found != cache.end() && is_fresh(found->second, Clock::now()))
            return found->second.is_file;
    }
    // The check runs outside the lock: a slow file system (a network mount on
    // PATH) must not hold up every other lookup of the process.
    bool is_file = check_is_file(path);
    auto now = Clock::now();
    auto guard = discovery_cache().lock();
    auto& cache = usable(guard);
    if (cache.size() >= DISCOVERY_CACHE_CAPACITY && !cache.contains(key)) {
        std::erase_if(cache, [&](const auto& item) { return !is_fresh(item.second, now); });
        if (cache.size() >= DISCOVERY_CACHE_CAPACITY)
            return is_file;
    }
    cache.insert_or_assign(std::move(key), CacheEntry{now, is_file});
    return is_file;
}

// The first executable file named `name` in `directories`.
std::optional<std::string> find_in(const std::vector<std::string>& directories,
                                   const std::optional<std::string>& working_directory, std::string_view name)
{
    if (name.empty())
        return std::nullopt;
    for (const auto& directory : directories) {
        auto candidate = utf8_lossy(joined(directory, name));
        if (!is_usable_executable_path(candidate))
            continue;
        if (cached_is_file_from(working_directory, candidate) && has_execute_bit(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> process_path_directories()
{
    const char* path = std::getenv("PATH");
    return path ? searchable_path_directories(path) : std::vector<std::string>{};
}

}  // namespace

bool cached_is_file(const std::string& path) { return cached_is_file_from(current_directory(), path); }

void clear_discovery_cache()
{
    auto guard = discovery_cache().lock();
    usable(guard).clear();
}

std::size_t discovery_cache_size()
{
    auto guard = discovery_cache().lock();
    return usable(guard).size();
}

bool is_usable_executable_path(std::string_view text)
{
    return !text.empty() && text.size() <= 4096 && !has_nul_or_line_break(text);
}

std::vector<std::string> searchable_path_directories(std::string_view path_value)
{
    std::vector<std::string> directories;
    while (true) {
        auto colon = path_value.find(':');
        auto directory = path_value.substr(0, colon);
        if (directory.starts_with('/'))
            directories.emplace_back(directory);
        if (colon == std::string_view::npos)
            return directories;
        path_value.remove_prefix(colon + 1);
    }
}

std::optional<std::string> find_executable_on_path(std::string_view name)
{
    return find_in(process_path_directories(), current_directory(), name);
}

std::vector<DetectedAgentCli> detect_agent_clis()
{
    auto directories = process_path_directories();
    auto working_directory = current_directory();
    std::vector<DetectedAgentCli> detected;
    detected.reserve(agent_cli_manifest().size());
    for (const auto& adapter : agent_cli_manifest()) {
        DetectedAgentCli agent;
        agent.name = std::string(adapter.display_name);
        agent.executable_path = find_in(directories, working_directory, adapter.executable);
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
