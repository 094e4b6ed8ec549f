#pragma once
// Which agent programs are installed and where: the search of the
// application's PATH for each agent of the manifest (through the discovery
// cache that every executable lookup shares), and the capability catalogue
// built from a detection.

#include "agents/agent_kind.h"
#include "process/discovery_cache.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <memory>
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

// The fifteen agents of the manifest in order, each with the first
// executable found on PATH. Never fails.
std::vector<DetectedAgentCli> detect_agent_clis();

// The catalogue entry of one detection (members in ascending byte order).
boost::json::object agent_catalog_entry(const DetectedAgentCli& agent);
boost::json::object agent_capabilities_json(const AgentCliCapabilities& capabilities);
// A fresh detection as the catalogue the snapshot lists under `agents`.
boost::json::array agent_capability_catalog_json();

// One detection and its catalogue.
struct AgentDetection {
    std::vector<DetectedAgentCli> agents;
    boost::json::array catalog;
};

// A detection shared by every caller while PATH, the working folder and the
// discovery cache's generation read the same, and for no longer than the
// discovery cache keeps a file check: snapshots that many callers poll
// search PATH once per window, not once per call.
std::shared_ptr<const AgentDetection> cached_agent_detection();

// `listener` is called, on the detecting thread and with no lock held, when
// a detection finds other agents than the one before it (an agent was
// installed or removed): what the desktop snapshot shows changed. Replaces
// the listener set before; an empty one stops the calls.
void on_agents_found_change(std::function<void()> listener);

}  // namespace qm
