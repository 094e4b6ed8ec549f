/*
 * Keeps one mutex per key, made on first use, and returns holds that unlock when their last copy
 * goes. Entries stay in the table, so a key maps to the same mutex for as long as the object
 * lives.
 */
#include "terminals/workspace_runtime_locks.h"

#include <algorithm>

namespace qm {

namespace {

// A held lock that keeps its mutex alive.
struct Held {
    std::shared_ptr<std::mutex> mutex;
    // Declared after the mutex pointer so that it is destroyed first: the unlock must come before
    // the mutex can be freed.
    std::unique_lock<std::mutex> lock;
    explicit Held(std::shared_ptr<std::mutex> m) : mutex(std::move(m)), lock(*mutex) {}
};

}  // namespace

std::shared_ptr<std::mutex> WorkspaceRuntimeLocks::mutex_for(std::string_view key)
{
    // The table's own lock is only held for the lookup.
    std::lock_guard table(table_mutex_);
    auto found = locks_.find(key);
    if (found == locks_.end())
        found = locks_.emplace(std::string(key), std::make_shared<std::mutex>()).first;
    return found->second;
}

WorkspaceRuntimeLocks::Hold WorkspaceRuntimeLocks::lock(std::string_view key)
{
    return std::make_shared<Held>(mutex_for(key));
}

WorkspaceRuntimeLocks::Hold WorkspaceRuntimeLocks::lock_all(std::vector<std::string> keys)
{
    std::sort(keys.begin(), keys.end());
    // Keys b, a, b sort to a, b, b; without this step one thread would lock b's mutex twice, which
    // std::mutex does not allow.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto held = std::make_shared<std::vector<Held>>();
    held->reserve(keys.size());
    for (const auto& key : keys)
        held->emplace_back(mutex_for(key));
    return held;
}

}  // namespace qm
