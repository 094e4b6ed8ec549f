#pragma once
// The registry of file watchers and the commands that start, poll and stop
// them; failures are bare message texts.

#include "common/guarded.h"
#include "common/result.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qm {

class EditorServices;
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

struct StartWorkspaceWatcherRequest {
    std::string workspace_id;
    std::optional<std::uint64_t> debounce_ms;
};
BOOST_DESCRIBE_STRUCT(StartWorkspaceWatcherRequest, (), (workspace_id, debounce_ms))

struct PollWorkspaceWatcherRequest {
    std::string workspace_id;
    std::string watcher_id;
    std::optional<std::uint64_t> timeout_ms;
};
BOOST_DESCRIBE_STRUCT(PollWorkspaceWatcherRequest, (), (workspace_id, watcher_id, timeout_ms))

struct StopWorkspaceWatcherRequest {
    std::string workspace_id;
    std::string watcher_id;
};
BOOST_DESCRIBE_STRUCT(StopWorkspaceWatcherRequest, (), (workspace_id, watcher_id))

using WatcherCommandResult = Result<boost::json::value, std::string>;

// {"watcherId", "workspacePath"}.
WatcherCommandResult phase_five_start_workspace_watcher(EditorServices& services,
                                                        const StartWorkspaceWatcherRequest& request);
WatcherCommandResult phase_five_poll_workspace_watcher(EditorServices& services,
                                                       const PollWorkspaceWatcherRequest& request);
// true when the watcher was registered for that workspace and is now stopped.
WatcherCommandResult phase_five_stop_workspace_watcher(EditorServices& services,
                                                       const StopWorkspaceWatcherRequest& request);

}  // namespace qm
