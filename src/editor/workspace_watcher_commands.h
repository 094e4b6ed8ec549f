#pragma once
// The commands that start, poll and stop file watchers (kept in the
// registry of workspace_watcher_registry.h); failures are bare message texts.

#include "common/result.h"
#include "editor/workspace_watcher.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

class EditorServices;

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

struct StartedWorkspaceWatcher {
    std::string watcher_id;
    std::string workspace_path;
};
BOOST_DESCRIBE_STRUCT(StartedWorkspaceWatcher, (), (watcher_id, workspace_path))

Result<StartedWorkspaceWatcher, std::string> start_workspace_watcher(EditorServices& services,
                                                                     const StartWorkspaceWatcherRequest& request);
Result<WorkspaceWatcherPollResult, std::string> poll_workspace_watcher(EditorServices& services,
                                                                       const PollWorkspaceWatcherRequest& request);
// true when the watcher was registered for that workspace and is now stopped.
Result<bool, std::string> stop_workspace_watcher(EditorServices& services, const StopWorkspaceWatcherRequest& request);

}  // namespace qm
