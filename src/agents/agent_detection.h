#pragma once
// Which agent programs are installed and where: the search of the
// application's PATH for each agent of the manifest, the short-lived cache of
// file checks that every executable lookup shares, and the capability
// catalogue built from a detection.

#include "agents/agent_kind.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct DetectedAgentCli {
    std::string name;
    std::optional<std::string> compatibility;
    std::optional<std::string> compatibility_detail;
    // Absent when the executable was not found on PATH.
    std::optional<std::string> executable_path;
    std::optional<std::string> version;
    AgentCliCapabilities capabilities;
    bool missing = true;
    AgentKind kind = AgentKind::codex;
};

// Entries are answered from memory for this long after their check.
inline constexpr auto DISCOVERY_CACHE_TTL_SECONDS = 2;
inline constexpr std::size_t DISCOVERY_CACHE_CAPACITY = 16'384;

// Whether `path` names a regular file (links followed), answered from the
// process-wide cache when the same path was checked from the same working
// directory less than two seconds ago. The file system is never touched
// while the cache's lock is held.
bool cached_is_file(const std::string& path);
void clear_discovery_cache();
// Entries held right now; for tests and benchmarks.
std::size_t discovery_cache_size();

// 1 to 4,096 bytes without NUL, CR or LF.
bool is_usable_executable_path(std::string_view text);

// The directories of a PATH value that a search may use: absolute entries
// only, in order. Empty and relative entries are skipped, so a lookup never
// depends on the current working directory.
std::vector<std::string> searchable_path_directories(std::string_view path_value);

// The first executable file named `name` in the process's PATH (absolute
// entries only): a regular file, through the cache, with an execute bit.
std::optional<std::string> find_executable_on_path(std::string_view name);

// The fifteen agents of the manifest in order, each with the first
// executable found on PATH. Never fails.
std::vector<DetectedAgentCli> detect_agent_clis();

// The catalogue entry of one detection (members in ascending byte order).
boost::json::object agent_catalog_entry(const DetectedAgentCli& agent);
boost::json::object agent_capabilities_json(const AgentCliCapabilities& capabilities);
// A fresh detection as the catalogue the snapshot lists under `agents`.
boost::json::array agent_capability_catalog_json();

}  // namespace qm
