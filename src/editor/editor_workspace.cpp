/*
 * Turns a workspace id into its stored folder for commands that report failures as plain text. The
 * length of the id is checked before the store is asked, and a hidden workspace is refused just as
 * a missing one is.
 */
#include "editor/editor_workspace.h"

#include "common/uuid.h"
#include "workspaces/workspace_storage.h"

namespace qm {

Result<void, std::string> validate_ide_workspace_id(std::string_view workspace_id)
{
    if (workspace_id.empty() || workspace_id.size() > 128)
        return tl::unexpected(std::string("workspace id is invalid"));
    return {};
}

Result<std::string, std::string> load_ide_workspace_root(Database& database, std::string_view workspace_id)
{
    TRY(validate_ide_workspace_id(workspace_id));
    auto row = load_workspace_row(database, workspace_id);
    if (!row)
        return tl::unexpected("workspace could not be loaded: " + std::string(row.error().message()));
    // The load itself worked, but no row has this id.
    if (!*row)
        return tl::unexpected(std::string("workspace was not found"));
    if (!(*row)->is_visible)
        return tl::unexpected(std::string("workspace is not available"));
    return std::move((*row)->path);
}

// The length is tested first, so an overlong text is not parsed.
bool is_valid_editor_session_id(std::string_view id) { return id.size() <= 64 && parse_uuid(id).has_value(); }

}  // namespace qm
