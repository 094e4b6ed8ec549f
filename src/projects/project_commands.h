#pragma once
// The project and workspace commands (phase_five_*). Each handler takes the
// managed WorkspaceServices and its request record, runs its body and
// answers with the desktop snapshot document (the tab update with the
// workspace runtime reply) or the body's command error.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/json_append.h"
#include "common/json/record.h"
#include "common/result.h"
#include "git/git_commands.h"
#include "projects/project_workspaces.h"
#include "projects/projects.h"
#include "workspace_commands/workspace_activation.h"
#include "workspace_commands/workspace_creation.h"
#include "workspace_commands/workspace_tabs_update.h"
#include "workspaces/workspace_services.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// The page names the revision it shows as `since` to read only what changed
// after it; without it (and in the whole form, which scripts and the phone
// read) the answer is the whole document.
struct SnapshotRequest {
    std::optional<std::int64_t> since;
};
BOOST_DESCRIBE_STRUCT(SnapshotRequest, (), (since))

// Any object without `since`, or an empty array, reads the whole document
// as before.
template <>
struct RecordTraits<SnapshotRequest> : DefaultRecordTraits {
    static constexpr bool has_default(std::string_view member) { return member == "since"; }
};

struct RenameWorkspaceRequest {
    std::string name;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(RenameWorkspaceRequest, (), (name, workspace_id))

// Hides the workspace and deletes its transcripts in one transaction; its
// running terminals are left running.
Result<DesktopSnapshot, CommandError> remove_workspace(const WorkspaceServices& services,
                                                       const WorkspaceIdRequest& request, DocumentForm form);
// Trimmed to 1 to 80 bytes; every other column is written back as read.
Result<DesktopSnapshot, CommandError> rename_workspace(const WorkspaceServices& services,
                                                       const RenameWorkspaceRequest& request, DocumentForm form);

using SnapshotReply = Result<boost::json::value, CommandError>;
// The snapshot as text written without a value tree: the replies that the
// window asks for most, and the largest.
using SnapshotText = Result<JsonReplyText, CommandError>;

SnapshotText desktop_snapshot_command(WorkspaceServices& services, const SnapshotRequest& request, DocumentForm form);
SnapshotReply create_project_command(WorkspaceServices& services, const CreateProjectRequest& request,
                                     DocumentForm form);
SnapshotReply create_project_workspace_command(WorkspaceServices& services,
                                               const CreateProjectWorkspaceRequest& request, DocumentForm form);
SnapshotReply create_workspace_command(WorkspaceServices& services, const CreateWorkspaceRequest& request,
                                       DocumentForm form);
SnapshotReply rename_project_command(WorkspaceServices& services, const RenameProjectRequest& request,
                                     DocumentForm form);
SnapshotReply rename_workspace_command(WorkspaceServices& services, const RenameWorkspaceRequest& request,
                                       DocumentForm form);
SnapshotReply remove_project_command(WorkspaceServices& services, const ProjectIdRequest& request, DocumentForm form);
SnapshotReply remove_workspace_command(WorkspaceServices& services, const WorkspaceIdRequest& request,
                                       DocumentForm form);
SnapshotReply reorder_projects_command(WorkspaceServices& services, const ReorderProjectsRequest& request,
                                       DocumentForm form);
SnapshotReply reorder_workspaces_command(WorkspaceServices& services, const ReorderWorkspacesRequest& request,
                                         DocumentForm form);
SnapshotText activate_workspace_command(WorkspaceServices& services, const WorkspaceIdRequest& request,
                                        DocumentForm form);
SnapshotReply update_workspace_tabs_command(WorkspaceServices& services, const UpdateWorkspaceTabsRequest& request);

}  // namespace qm
