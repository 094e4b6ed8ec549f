/*
 * Works out which plugin connections a target, given by kind and id, may use. The database is read
 * in two stages: under the storage lock the bound plugin ids are collected, then the connections
 * are loaded and cut down to those ids.
 */
#include "personal_agents/capabilities.h"

#include "plugins/plugin_store.h"
#include "storage/database.h"

#include <algorithm>
#include <set>

namespace qm {

Result<std::vector<PluginConnection>, StorageError> load_assigned_plugins(Database& database,
                                                                          std::string_view target_kind,
                                                                          const std::string& target_id)
{
    // The ids are copied out so that the statements and the storage lock are gone before
    // load_plugin_connections is given the same database.
    std::set<std::string> bound;
    {
        auto guard = TRY(lock_storage(database));
        auto selection = TRY(guard->prepare_cached(
            "SELECT EXISTS(SELECT 1 FROM capability_selections WHERE target_kind = ? AND target_id = ?)"));
        selection.bind(1, target_kind).bind(2, target_id);
        TRY(selection.step());
        // Without a selection row the answer is an empty list, even if binding rows exist for the
        // target.
        if (TRY(selection.int64(0)) == 0)
            return std::vector<PluginConnection>{};
        auto rows = TRY(guard->prepare_cached(
            "SELECT capability_id FROM capability_bindings WHERE capability_kind = 'plugin' AND enabled = 1 "
            "AND target_kind = ? AND target_id = ?"));
        rows.bind(1, target_kind).bind(2, target_id);
        while (TRY(rows.step()))
            bound.insert(TRY(rows.text(0)));
    }
    auto connections = TRY(load_plugin_connections(database));
    // A connection must pass all four tests to stay. A bound id with no matching connection simply
    // adds nothing.
    std::erase_if(connections, [&](const PluginConnection& connection) {
        return !bound.contains(connection.id) || !connection.enabled || !connection.connected ||
               connection.tool_policy == "deny";
    });
    return connections;
}

}  // namespace qm
