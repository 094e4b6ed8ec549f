#pragma once
// The effective runtime preferences: the built-in defaults with whatever the
// user stored under `runtime_preferences_v2` laid over them, normalised
// through the RuntimePreferences record (storage/preferences_record.h).
//
// Every reader of preferences other than the update command goes through
// here; nothing is cached, so a stored update is seen by the next call.
// The documents are JSON objects whose members, at every depth, stand in
// ascending byte order of their keys.

#include "common/result.h"
#include "storage/storage_error.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace qm {

class Connection;
class Database;

// A newly built defaults document.
boost::json::value default_runtime_preferences();

// Lays `overlay` over `base` in place: objects merge key by key (recursively),
// any other value replaces the base member whole, and keys that `base` lacks
// are dropped. When either side is not an object, `base` stays as it was.
void merge_preference_defaults(boost::json::value& base, boost::json::value overlay);

// The stored document (none when nothing usable is stored) over the defaults,
// read and written back through the record. A result that does not read as
// RuntimePreferences gives the defaults alone. Never fails.
boost::json::value effective_runtime_preferences(const std::optional<boost::json::value>& stored);

// The calling convention of every reader: reads `runtime_preferences_v2`
// (taking the store lock for that read only), treats text that is not JSON
// as nothing stored, and returns the effective document. Fails only with the
// read's storage error.
Result<boost::json::value, StorageError> load_effective_runtime_preferences(Database& database);
// The same on a connection whose lock the caller holds.
Result<boost::json::value, StorageError> load_effective_runtime_preferences(Connection& connection);

// The `keepInactiveWorkspacesRunning` flag of an effective document; false
// only when the member is the JSON boolean false.
bool keeps_inactive_workspaces_running(const boost::json::value& effective);

}  // namespace qm
