/*
 * Keeps plugin connections as rows of one SQL table, with the configuration stored as JSON text in
 * a single column. Loading, saving and deleting take the storage lock first and then run cached
 * statements on the guarded connection; a step wrapped in TRY ends the function with its error.
 * Column positions tie the SQL to the code: read_plugin_connection reads by the order of the load
 * query's SELECT, and the save binds by the order of its INSERT, so a new column has to be added
 * to all of them together.
 */
#include "plugins/plugin_store.h"

#include "capabilities/capability_store.h"
#include "common/json/json_text.h"
#include "storage/database.h"
#include "storage/statement_rows.h"

#include <boost/json.hpp>

#include <algorithm>

namespace qm {

// A missing authMode, or one that is not a string, gives "none", so {"authMode": 5} reads the same
// as {}. A string is passed on as it stands, even when no known mode matches it.
std::string plugin_auth_mode(const PluginConnection& connection)
{
    const auto* mode = connection.configuration.if_contains("authMode");
    return mode && mode->is_string() ? std::string(mode->get_string()) : std::string("none");
}

// The comparison is exact, so "OAuth" or an unknown mode counts as one that keeps a credential.
bool auth_mode_keeps_no_credential(std::string_view mode) { return mode == "none" || mode == "oauth"; }

namespace {

Result<PluginConnection, StorageError> read_plugin_connection(const Statement& rows)
{
    PluginConnection connection;
    // Column indexes count from 0 here, while the binds of the save count from 1.
    connection.id = TRY(rows.text(0));
    connection.plugin_id = TRY(rows.text(1));
    connection.name = TRY(rows.text(2));
    connection.description = TRY(rows.text(3));
    connection.transport = TRY(rows.text(4));
    // Text that is not a JSON object reads as an empty configuration;
    // the next save writes whatever its caller holds.
    auto configuration = parse_optional_json(TRY(rows.text(5)));
    if (configuration && configuration->is_object())
        connection.configuration = std::move(configuration->get_object());
    connection.connected = TRY(rows.int64(6)) != 0;
    connection.enabled = TRY(rows.int64(7)) != 0;
    connection.health = TRY(rows.text(8));
    connection.tool_policy = TRY(rows.text(9));
    connection.created_at = TRY(rows.text(10));
    connection.updated_at = TRY(rows.text(11));
    return connection;
}

}  // namespace

Result<std::vector<PluginConnection>, StorageError> load_plugin_connections(Database& database)
{
    auto guard = TRY(lock_storage(database));
    auto rows = TRY(guard->prepare_cached(
        "SELECT id, plugin_id, name, description, transport, configuration_json, connected, enabled, health, "
        "tool_policy, created_at, updated_at FROM plugin_connections ORDER BY name COLLATE NOCASE, id"));
    return read_all_rows(rows, read_plugin_connection);
}

Result<void, StorageError> save_plugin_connection(Database& database, const PluginConnection& connection)
{
    // Serialised before the lock is taken, which keeps the time under the lock short.
    auto configuration = boost::json::serialize(connection.configuration);
    auto guard = TRY(lock_storage(database));
    auto insert = TRY(guard->prepare_cached(
        "INSERT INTO plugin_connections (id, plugin_id, name, description, transport, configuration_json, connected, "
        "enabled, health, tool_policy, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET plugin_id=excluded.plugin_id, name=excluded.name, "
        "description=excluded.description, transport=excluded.transport, "
        "configuration_json=excluded.configuration_json, connected=excluded.connected, enabled=excluded.enabled, "
        "health=excluded.health, tool_policy=excluded.tool_policy, updated_at=excluded.updated_at"));
    insert.bind(1, connection.id).bind(2, connection.plugin_id).bind(3, connection.name);
    insert.bind(4, connection.description).bind(5, connection.transport).bind(6, configuration);
    insert.bind(7, connection.connected ? 1 : 0).bind(8, connection.enabled ? 1 : 0).bind(9, connection.health);
    // The created_at value matters only for a new row, because the conflict branch does not assign
    // it.
    insert.bind(10, connection.tool_policy).bind(11, connection.created_at).bind(12, connection.updated_at);
    return insert.run();
}

Result<void, StorageError> delete_plugin_connection_rows(Database& database, const std::string& connection_id)
{
    auto guard = TRY(lock_storage(database));
    return with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        // If this delete fails, TRY leaves the lambda before the connection's row is touched.
        TRY(delete_capability_bindings(connection, "plugin", connection_id));
        auto row = TRY(connection.prepare_cached("DELETE FROM plugin_connections WHERE id=?"));
        row.bind(1, connection_id);
        return row.run();
    });
}

bool has_unknown_plugin_id(const std::vector<std::string>& ids, const std::vector<PluginConnection>& connections)
{
    // An empty id list gives false; with no connections at all, a single id is enough for true.
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return std::none_of(connections.begin(), connections.end(),
                            [&](const PluginConnection& connection) { return connection.id == id; });
    });
}

}  // namespace qm
