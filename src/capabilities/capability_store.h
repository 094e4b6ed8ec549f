#pragma once
// The one store of `capability_bindings` and `capability_selections`: every
// statement on the two tables. The owners of the bound things (skills, tool
// servers) and of the targets (tasks and runs, threads, routines, personal
// agents) call it; the functions that take a `Connection` run inside the
// caller's transaction.

#include "common/result.h"
#include "storage/storage_error.h"

#include <boost/describe/class.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

struct CapabilityBinding {
    std::string id;
    // "skill" or "plugin".
    std::string capability_kind;
    std::string capability_id;
    std::string target_kind;
    std::string target_id;
    std::string mode;
    bool enabled = true;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(CapabilityBinding, (),
                      (id, capability_kind, capability_id, target_kind, target_id, mode, enabled, created_at))

// The target's capabilities were chosen explicitly, even when none are bound.
struct CapabilitySelection {
    std::string target_kind;
    std::string target_id;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(CapabilitySelection, (), (target_kind, target_id, updated_at))

// Every binding, oldest first.
Result<std::vector<CapabilityBinding>, StorageError> load_capability_bindings(Database& database);
// Every selection, oldest `updated_at` first.
Result<std::vector<CapabilitySelection>, StorageError> load_capability_selections(Database& database);

// Removes every binding of one capability: a skill ("skill") or a
// tool-server connection ("plugin").
Result<void, StorageError> delete_capability_bindings(Connection& connection, std::string_view capability_kind,
                                                      const std::string& capability_id);

// The skills and plugins bound to one target.
struct TargetCapabilities {
    std::vector<std::string> skill_ids;
    std::vector<std::string> plugin_ids;
};

// Marks the target's choice as explicit (at `now`) and replaces its bindings
// with the given skills and then plugins, enabled. `binding_ids` holds one
// fresh id per binding, in the same order.
Result<void, StorageError> replace_target_capabilities(Connection& connection, std::string_view target_kind,
                                                       const std::string& target_id, const std::string& now,
                                                       const std::vector<std::string>& skill_ids,
                                                       const std::vector<std::string>& plugin_ids,
                                                       const std::vector<std::string>& binding_ids);

// A routine's enabled bindings, oldest first; kinds other than skill and
// plugin are skipped.
Result<TargetCapabilities, StorageError> load_routine_capabilities(Connection& connection,
                                                                   const std::string& routine_id);
// `replace_target_capabilities` for a routine.
Result<void, StorageError> replace_routine_capabilities(Connection& connection, const std::string& routine_id,
                                                        const std::string& now,
                                                        const std::vector<std::string>& skill_ids,
                                                        const std::vector<std::string>& plugin_ids,
                                                        const std::vector<std::string>& binding_ids);
// Removes the routine's bindings and its selection.
Result<void, StorageError> delete_routine_capabilities(Connection& connection, const std::string& routine_id);

// Whether the target's capabilities were chosen explicitly.
Result<bool, StorageError> has_capability_selection(Connection& connection, std::string_view target_kind,
                                                    const std::string& target_id);
// The ids of the target's enabled plugin bindings, in no particular order.
Result<std::vector<std::string>, StorageError> load_enabled_plugin_binding_ids(Connection& connection,
                                                                               std::string_view target_kind,
                                                                               const std::string& target_id);

}  // namespace qm
