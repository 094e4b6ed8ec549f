/*
 * Keeps the running watchers in a map behind one lock. Adding and looking up first drop the
 * watchers that have been idle too long, while take hands one back without stopping it. A poisoned
 * lock gives an error from add and get, null from take and a plain return from shutdown.
 */
#include "editor/workspace_watcher_registry.h"

#include "editor/workspace_watcher.h"

namespace qm {

void WorkspaceWatcherRegistry::expire_idle(std::map<std::string, std::shared_ptr<WorkspaceWatcher>>& watchers)
{
    // The caller must hold the lock, as the map is changed in place.
    for (auto it = watchers.begin(); it != watchers.end();) {
        if (it->second->idle_for(idle_expiry_)) {
            it->second->stop();
            it = watchers.erase(it);
        } else {
            ++it;
        }
    }
}

Result<void, std::string> WorkspaceWatcherRegistry::add(const std::string& id,
                                                        std::shared_ptr<WorkspaceWatcher> watcher)
{
    auto watchers = watchers_.lock();
    if (watchers.poisoned())
        return tl::unexpected(std::string("workspace watcher service is unavailable"));
    // Expiry runs before the count: with 64 entries, one of them idle, 63 remain and the new one
    // fits.
    expire_idle(*watchers);
    if (watchers->size() >= limit_)
        return tl::unexpected(std::string("workspace watcher limit reached"));
    watchers->emplace(id, std::move(watcher));
    return {};
}

Result<std::shared_ptr<WorkspaceWatcher>, std::string> WorkspaceWatcherRegistry::get(const std::string& id)
{
    auto watchers = watchers_.lock();
    if (watchers.poisoned())
        return tl::unexpected(std::string("workspace watcher service is unavailable"));
    expire_idle(*watchers);
    auto found = watchers->find(id);
    // An unknown id is a success with a null pointer, unlike a poisoned lock.
    if (found == watchers->end())
        return std::shared_ptr<WorkspaceWatcher>();
    return found->second;
}

std::shared_ptr<WorkspaceWatcher> WorkspaceWatcherRegistry::take(const std::string& id, const std::string& workspace_id)
{
    auto watchers = watchers_.lock();
    if (watchers.poisoned())
        return nullptr;
    auto found = watchers->find(id);
    if (found == watchers->end() || found->second->workspace_id() != workspace_id)
        return nullptr;
    auto watcher = std::move(found->second);
    watchers->erase(found);
    return watcher;
}

void WorkspaceWatcherRegistry::shutdown()
{
    std::map<std::string, std::shared_ptr<WorkspaceWatcher>> taken;
    {
        auto watchers = watchers_.lock();
        if (watchers.poisoned())
            return;
        // Emptied under the lock but stopped after its release, so a slow stop holds up no other
        // call.
        taken.swap(*watchers);
    }
    for (auto& [id, watcher] : taken)
        watcher->stop();
}

}  // namespace qm
