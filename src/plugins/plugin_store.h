#pragma once
// The plugin connection store: the rows of `plugin_connections`.
//
// Readers outside this area (task creation, thread turns, personal agents)
// call `load_plugin_connections` and filter the list by the bindings of
// their target; sign-in flows write through `save_plugin_connection`.

#include "common/result.h"
#include "plugins/plugin_connection.h"
#include "storage/storage_error.h"

#include <string>
#include <vector>

namespace qm {

class Database;

// Every connection, by name without regard to case (then by id).
Result<std::vector<PluginConnection>, StorageError> load_plugin_connections(Database& database);

// Inserts the connection, or replaces every column of the row with its id
// except `created_at`.
Result<void, StorageError> save_plugin_connection(Database& database, const PluginConnection& connection);

// Deletes the connection's plugin bindings and then its row, in one
// transaction; capability selections stay. The keychain item is the
// caller's to delete.
Result<void, StorageError> delete_plugin_connection_rows(Database& database, const std::string& connection_id);

// Whether an id of the list names none of the connections (exact text).
bool has_unknown_plugin_id(const std::vector<std::string>& ids, const std::vector<PluginConnection>& connections);

}  // namespace qm
