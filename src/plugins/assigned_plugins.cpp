/*
 * Narrows the stored plugin connections down to those a target may use. The ids bound to the
 * target are collected under the storage lock, then the connections are loaded and filtered
 * against them. A failing storage step returns its error at once through TRY.
 */
#include "plugins/assigned_plugins.h"

#include "capabilities/capability_store.h"
#include "plugins/plugin_store.h"
#include "storage/database.h"

#include <algorithm>
#include <set>

namespace qm {

Result<std::vector<PluginConnection>, StorageError> load_assigned_plugins(Database& database,
                                                                          std::string_view target_kind,
                                                                          const std::string& target_id)
{
    std::set<std::string> bound;
    {
        auto guard = TRY(lock_storage(database));
        if (!TRY(has_capability_selection(*guard, target_kind, target_id)))
            return std::vector<PluginConnection>{};
        for (auto& id : TRY(load_enabled_plugin_binding_ids(*guard, target_kind, target_id)))
            bound.insert(std::move(id));
    }
    // The block above has ended, so the guard is gone before this call, which takes the Database
    // itself.
    auto connections = TRY(load_plugin_connections(database));
    std::erase_if(connections, [&](const PluginConnection& connection) {
        return !bound.contains(connection.id) || !connection.enabled || !connection.connected ||
               connection.tool_policy == "deny";
    });
    return connections;
}

}  // namespace qm
