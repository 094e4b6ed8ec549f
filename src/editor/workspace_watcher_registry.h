#pragma once
// The registry of a process's file watchers: at most 64, each under its id,
// stopped when nobody polled it for ten minutes or at application exit.

#include "common/guarded.h"
#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace qm {

class WorkspaceWatcher;

class WorkspaceWatcherRegistry {
public:
    static constexpr std::size_t WATCHER_LIMIT = 64;
    // A watcher that nobody polled for this long is stopped and removed when
    // another watcher starts or is polled.
    static constexpr std::chrono::minutes IDLE_EXPIRY{10};

    explicit WorkspaceWatcherRegistry(std::size_t limit = WATCHER_LIMIT,
                                      std::chrono::steady_clock::duration idle_expiry = IDLE_EXPIRY)
        : limit_(limit), idle_expiry_(idle_expiry)
    {
    }

    // Registers the watcher under `id`; "workspace watcher limit reached"
    // when full (the caller's watcher is then dropped, which stops it).
    Result<void, std::string> add(const std::string& id, std::shared_ptr<WorkspaceWatcher> watcher);
    Result<std::shared_ptr<WorkspaceWatcher>, std::string> get(const std::string& id);
    // Removes and returns the watcher when it belongs to `workspace_id`.
    std::shared_ptr<WorkspaceWatcher> take(const std::string& id, const std::string& workspace_id);
    // Stops every watcher (application exit).
    void shutdown();

private:
    void expire_idle(std::map<std::string, std::shared_ptr<WorkspaceWatcher>>& watchers);

    std::size_t limit_;
    std::chrono::steady_clock::duration idle_expiry_;
    Guarded<std::map<std::string, std::shared_ptr<WorkspaceWatcher>>> watchers_;
};

}  // namespace qm
