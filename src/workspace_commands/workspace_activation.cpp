/*
 * Puts a workspace in front, stores the user's order of workspaces and finds a workspace's root
 * folder. Activation checks that the workspace is visible, records the opening, closes other
 * workspaces' terminals if the preferences ask for it, and then builds the snapshot. Reordering
 * checks the request's form first, then compares it with the stored workspaces and writes it under
 * one storage guard. Root lookup goes through a read-only path and turns the stored path into a
 * canonical one. Storage errors are mapped to command errors on the way out.
 */
#include "workspace_commands/workspace_activation.h"

#include "common/command_error.h"
#include "common/time.h"
#include "preferences/preferences.h"
#include "storage/database.h"
#include "storage/runtime_meta.h"
#include "workspaces/workspace_errors.h"
#include "workspaces/workspace_storage.h"
#include "workspaces/workspace_store.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace qm {

namespace {

// Checked before storage is touched: 100 identifiers pass, 101 are refused.
constexpr std::size_t MAX_REORDERED_IDS = 100;

// Replaces the stored order only if the request is a permutation of the visible workspaces;
// otherwise nothing is written.
Result<void, StorageError> store_workspace_order(Database& database, const std::vector<std::string>& ids)
{
    // One guard covers both the read and the write, so no other holder of the storage lock can
    // change the visible set between the check and the store.
    auto guard = TRY(lock_storage(database));
    auto visible = TRY(visible_workspace_ids(*guard));
    // Holds views into the caller's strings, which outlive this set.
    std::set<std::string_view> requested(ids.begin(), ids.end());
    // Equal sizes plus every visible id being requested rule out both gaps and duplicates. With a,
    // b, c visible, the request a, b, b has the right size but lacks c, so it is refused.
    bool permutation = visible.size() == ids.size() && std::all_of(visible.begin(), visible.end(), [&](const auto& id) {
                           return requested.contains(id);
                       });
    if (!permutation)
        return unexpected(StorageError::validation());
    return write_workspace_order(*guard, encode_id_list(ids));
}

}  // namespace

Result<void, CommandError> bring_workspace_to_front(const WorkspaceServices& services,
                                                    const WorkspaceIdRequest& request)
{
    auto& database = services.database();
    TRY(load_visible_workspace_record(database, request.workspace_id));
    // Two outcomes are told apart here: a storage failure is mapped and returned, while a false
    // answer means that no workspace was marked, which is reported as not found although the
    // lookup above succeeded.
    if (!TRY(mark_workspace_opened(database, request.workspace_id, now_rfc3339()).map_error(to_command_error)))
        return unexpected(WORKSPACE_NOT_FOUND);
    auto preferences = TRY(load_effective_runtime_preferences(database).map_error(to_command_error));
    if (!keeps_inactive_workspaces_running(preferences)) {
        // Each workspace is closed under its own runtime lock: the others,
        // and the one in front, go on meanwhile.
        for (const auto& key : services.terminals().running_terminal_workspace_ids())
            if (key != request.workspace_id) {
                // Held until the end of this iteration, so it is released before the next
                // workspace's lock is taken and no two are held by this loop at once.
                auto runtime = services.workspace_runtime_locks().lock(key);
                services.terminals().close_workspace_terminals(key);
            }
    }
    return {};
}

Result<DesktopSnapshot, CommandError> activate_workspace(const WorkspaceServices& services,
                                                         const WorkspaceIdRequest& request, DocumentForm form)
{
    // An error here returns before any snapshot is built.
    TRY(bring_workspace_to_front(services, request));
    return load_desktop_snapshot(services, request.workspace_id, form);
}

Result<DesktopSnapshot, CommandError> reorder_workspaces(const WorkspaceServices& services,
                                                         const ReorderWorkspacesRequest& request, DocumentForm form)
{
    const auto& ids = request.workspace_ids;
    if (ids.size() > MAX_REORDERED_IDS || !std::all_of(ids.begin(), ids.end(), valid_identifier))
        return unexpected(INVALID_DESKTOP_REQUEST);
    TRY(store_workspace_order(services.database(), ids).map_error(to_command_error));
    // An empty order is accepted only when no workspace is visible; the snapshot is then asked for
    // without a preferred workspace.
    std::optional<std::string> first;
    if (!ids.empty())
        first = ids.front();
    return load_desktop_snapshot(services, first, form);
}

Result<std::filesystem::path, CommandError> workspace_root_from_record(const StoredWorkspaceRow& record)
{
    return canonical_workspace_root(record.path);
}

Result<std::filesystem::path, CommandError> resolve_workspace_root(Database& database, std::string_view workspace_id)
{
    // File commands only look the folder up: they never wait for a writer.
    auto record = [&]() -> Result<StoredWorkspaceRow, CommandError> {
        // The reader lives only inside this lambda, so it is released before the path is resolved
        // on the file system.
        auto reader = TRY(read_storage(database).map_error(to_command_error));
        return load_visible_workspace_record(*reader, workspace_id);
    }();
    return workspace_root_from_record(TRY(std::move(record)));
}

}  // namespace qm
