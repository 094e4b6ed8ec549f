/*
 * Reads a visible workspace's stored path, resolves it to a canonical root and hands that to the
 * platform to open; the first step that fails ends the request.
 */
#include "desktop_shell/workspace_folder.h"

#include "platform/desktop/desktop_platform.h"
#include "workspace_files/file_errors.h"
#include "workspace_files/selected_root.h"
#include "workspaces/workspace_storage.h"

namespace qm {

Result<std::string, CommandError> load_visible_workspace_path(Database& database, const std::string& workspace_id)
{
    auto row = load_workspace_row(database, workspace_id);
    // The outer result holds a failed read and the inner optional an absent row, so both must be
    // tested before the row's fields are touched.
    if (!row)
        return tl::unexpected(FILE_OPERATION_FAILED);
    if (!*row || !(*row)->is_visible)
        return tl::unexpected(DESKTOP_PATH_UNAVAILABLE);
    return (*row)->path;
}

Result<std::nullptr_t, CommandError> show_workspace_in_explorer(DesktopFileServices& services,
                                                                const DesktopWorkspaceIdRequest& request)
{
    auto path = TRY(load_visible_workspace_path(*services.database, request.workspace_id));
    auto root = TRY(canonical_selected_root(path));
    // Errors from the two steps above pass through unchanged; only a false return here becomes
    // this code.
    if (!services.platform->open_path(root.string()))
        return tl::unexpected(FILE_OPERATION_FAILED);
    return nullptr;
}

}  // namespace qm
