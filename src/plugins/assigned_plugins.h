#pragma once
// What a target (a task, a terminal, a personal agent) has been given of the
// user's capabilities.

#include "common/result.h"
#include "plugins/plugin_connection.h"
#include "storage/storage_error.h"

#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Database;

// The connectors assigned to the target: none unless a capability selection
// exists for it; otherwise those bound by an enabled "plugin" binding whose
// connection is enabled, connected and not denied, by name without regard to
// case.
Result<std::vector<PluginConnection>, StorageError> load_assigned_plugins(Database& database,
                                                                          std::string_view target_kind,
                                                                          const std::string& target_id);

}  // namespace qm
