#pragma once
// Opening a workspace (activation), the user's order of workspaces, and the
// root folder of a workspace for the file operations.

#include "common/command_error.h"
#include "common/result.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "git/git_commands.h"
#include "workspace_files/workspace_paths.h"
#include "workspaces/workspace_listings.h"
#include "workspaces/workspace_services.h"

#include <boost/describe/class.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Database;

struct ReorderWorkspacesRequest {
    std::vector<std::string> workspace_ids;
};
BOOST_DESCRIBE_STRUCT(ReorderWorkspacesRequest, (), (workspace_ids))

// Marks the workspace opened now and, unless the user keeps inactive
// workspaces running, closes the terminals of every other workspace.
Result<void, CommandError> bring_workspace_to_front(const WorkspaceServices& services,
                                                    const WorkspaceIdRequest& request);
// The same, answered with the snapshot with it in front.
Result<DesktopSnapshot, CommandError> activate_workspace(const WorkspaceServices& services,
                                                         const WorkspaceIdRequest& request, DocumentForm form);

// Stores the new order, which must name exactly the visible workspaces; the
// snapshot with the first of them in front.
Result<DesktopSnapshot, CommandError> reorder_workspaces(const WorkspaceServices& services,
                                                         const ReorderWorkspacesRequest& request, DocumentForm form);

// The canonical folder of a visible workspace.
Result<std::filesystem::path, CommandError> resolve_workspace_root(Database& database, std::string_view workspace_id);
Result<std::filesystem::path, CommandError> workspace_root_from_record(const StoredWorkspaceRow& record);

}  // namespace qm
