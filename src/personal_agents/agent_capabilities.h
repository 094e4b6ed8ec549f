#pragma once
// What a personal agent may be given of the user's skills and connectors:
// the catalogue the settings form lists, the readiness rule, the check of a
// saved selection and the reader of the stored id lists.

#include "common/result.h"
#include "plugins/plugin_connection.h"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class CapabilityCatalog;

// Connected, enabled, not denied, and not a built-in connector other than
// the mail and video ones.
bool plugin_ready_for_agent(const PluginConnection& connection);

// {"skills": [...], "plugins": [...]}, every entry listed ready or not.
Result<boost::json::object, std::string> agent_capabilities(CapabilityCatalog& catalog);

// The ids under `key` (`skillIds` or `pluginIds`): absent or null is none;
// at most 32 texts of 1 to 200 bytes.
Result<std::vector<std::string>, std::string> read_capability_ids(const boost::json::object& settings,
                                                                  std::string_view key);

// A newly selected capability must be ready; one the agent already had
// stays allowed.
std::optional<std::string> check_capability_selection(CapabilityCatalog& catalog, const boost::json::object& draft,
                                                      const boost::json::object* previous);

}  // namespace qm
