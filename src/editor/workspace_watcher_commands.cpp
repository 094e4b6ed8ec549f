/*
 * Carries out the start, poll and stop requests for workspace watchers. Starting looks up the
 * workspace's folder in the database, opens a watcher on it and registers it under a fresh id.
 * Polls and stops name that id together with the workspace id, and both must match the registered
 * watcher. The public functions at the end wrap these steps in a failure text for each command.
 */
#include "editor/workspace_watcher_commands.h"

#include "common/text.h"
#include "common/uuid.h"
#include "editor/editor_services.h"
#include "editor/editor_workspace.h"
#include "editor/workspace_watcher.h"
#include "editor/workspace_watcher_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace qm {

namespace {

constexpr std::size_t PATH_LIMIT = 32 * 1024;
constexpr std::uint64_t DEFAULT_DEBOUNCE_MS = 75;
constexpr std::uint64_t DEBOUNCE_LIMIT_MS = 5000;
constexpr std::uint64_t POLL_WAIT_LIMIT_MS = 30000;

}  // namespace

namespace {

Result<StartedWorkspaceWatcher, std::string> start_watcher(EditorServices& services,
                                                           const StartWorkspaceWatcherRequest& request)
{
    auto path = TRY(load_ide_workspace_root(services.database(), request.workspace_id));
    if (path.size() > PATH_LIMIT)
        return tl::unexpected(std::string("workspace path exceeds the 32 KiB limit"));
    char resolved[PATH_MAX];
    // Resolves symbolic links and fails when the folder is missing, so the watcher gets an
    // absolute root without links. The buffer must hold PATH_MAX bytes, as realpath is not told
    // its size.
    if (!::realpath(path.c_str(), resolved))
        return tl::unexpected("workspace root cannot be opened: " + std::string(std::strerror(errno)));
    std::filesystem::path root(resolved);
    struct stat info {};
    // realpath also accepts plain files, so the directory check is separate.
    if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return tl::unexpected(std::string("workspace root must be a directory"));
    // The id is made before the watcher opens, so a failure here leaves no event source to take
    // down.
    auto id = new_uuid_v4();
    if (!id)
        return tl::unexpected("workspace watcher could not watch root: " + id.error());
    // No value gives 75 ms and 10000 is cut to 5000. An explicit 0 is kept and makes changes due
    // as soon as they are recorded.
    auto debounce = std::min(request.debounce_ms.value_or(DEFAULT_DEBOUNCE_MS), DEBOUNCE_LIMIT_MS);
    auto watcher = TRY(WorkspaceWatcher::open(request.workspace_id, root, debounce));
    auto watcher_id = id->hyphenated();
    TRY(services.watchers().add(watcher_id, std::move(watcher)));
    return StartedWorkspaceWatcher{std::move(watcher_id), utf8_lossy(root.string())};
}

Result<WorkspaceWatcherPollResult, std::string> poll_watcher(EditorServices& services,
                                                             const PollWorkspaceWatcherRequest& request)
{
    // Only the failure matters here; the loaded path is not used.
    TRY(load_ide_workspace_root(services.database(), request.workspace_id));
    if (request.watcher_id.empty() || !is_valid_editor_session_id(request.watcher_id))
        return tl::unexpected(std::string("workspace watcher id is invalid"));
    auto watcher = TRY(services.watchers().get(request.watcher_id));
    if (!watcher)
        return tl::unexpected(std::string("workspace watcher was not found"));
    // A valid watcher id is not enough: it must be polled through the workspace it was started
    // for.
    if (watcher->workspace_id() != request.workspace_id)
        return tl::unexpected(std::string("workspace watcher does not belong to this workspace"));
    // Without a time-out the poll looks once and does not wait; 60000 is cut to 30000.
    auto timeout = std::min(request.timeout_ms.value_or(0), POLL_WAIT_LIMIT_MS);
    return watcher->poll(timeout);
}

// Malformed ids give false, like an unknown watcher, where a poll reports an error. The workspace
// is not loaded from the database here.
Result<bool, std::string> stop_watcher(EditorServices& services, const StopWorkspaceWatcherRequest& request)
{
    if (!validate_ide_workspace_id(request.workspace_id) || request.watcher_id.empty() ||
        !is_valid_editor_session_id(request.watcher_id))
        return false;
    auto watcher = services.watchers().take(request.watcher_id, request.workspace_id);
    if (!watcher)
        return false;
    // A poll still waiting on this watcher wakes and reports it as stopped.
    watcher->stop();
    return true;
}

}  // namespace

Result<StartedWorkspaceWatcher, std::string> start_workspace_watcher(EditorServices& services,
                                                                     const StartWorkspaceWatcherRequest& request)
{
    return with_failure_text("workspace watcher start failed", [&] { return start_watcher(services, request); });
}

Result<WorkspaceWatcherPollResult, std::string> poll_workspace_watcher(EditorServices& services,
                                                                       const PollWorkspaceWatcherRequest& request)
{
    return with_failure_text("workspace watcher poll failed", [&] { return poll_watcher(services, request); });
}

Result<bool, std::string> stop_workspace_watcher(EditorServices& services, const StopWorkspaceWatcherRequest& request)
{
    return with_failure_text("workspace watcher stop failed", [&] { return stop_watcher(services, request); });
}

}  // namespace qm
