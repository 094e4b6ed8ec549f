/*
 * Carries out the project and workspace commands and turns each outcome into a reply. Removing and
 * renaming a workspace are done here, while the other changes are handed to functions declared
 * elsewhere. Most handlers run such a function and pass its snapshot or error through document_of,
 * which builds a JSON value. Reading the snapshot and activating a workspace answer with ready
 * text instead, and the tab update returns its own reply untouched.
 */
#include "projects/project_commands.h"

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/text.h"
#include "desktop_snapshot/snapshot_changes.h"
#include "storage/database.h"
#include "transcript_store/transcript_store.h"
#include "workspaces/workspace_errors.h"
#include "workspaces/workspace_storage.h"
#include "workspaces/workspace_store.h"

namespace qm {

namespace {

// Counted in bytes after trimming: 26 three-byte characters make 78 bytes and pass, 27 make 81 and
// are refused.
constexpr std::size_t MAX_WORKSPACE_RENAME_BYTES = 80;

// The error passes through unchanged; a snapshot is moved into the conversion, so it is not
// copied.
SnapshotReply document_of(Result<DesktopSnapshot, CommandError> snapshot)
{
    if (!snapshot)
        return unexpected(snapshot.error());
    return desktop_snapshot_document(std::move(*snapshot));
}

}  // namespace

Result<DesktopSnapshot, CommandError> remove_workspace(const WorkspaceServices& services,
                                                       const WorkspaceIdRequest& request, DocumentForm form)
{
    auto& database = services.database();
    // Only the check matters, the record is dropped: an id that fails to load returns here, before
    // any terminal is closed.
    TRY(load_visible_workspace_record(database, request.workspace_id));
    // Its terminals end with it (with every process that carries their
    // marks), and it stays locked until its row is hidden, so that none of
    // them starts again in between.
    auto runtime = services.workspace_runtime_locks().lock(request.workspace_id);
    services.terminals().close_workspace_terminals(request.workspace_id);
    // Set inside the transaction and read after it, so that a missing row can be told apart from a
    // storage error.
    bool hidden = false;
    {
        // The inner block ends the storage lock before the snapshot is loaded, while the runtime
        // lock lasts until the function returns.
        auto guard = TRY(lock_storage(database).map_error(to_command_error));
        auto removed = with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
            hidden = TRY(hide_visible_workspace(connection, request.workspace_id));
            // The row can have been hidden since the check above. Leaving without an error then
            // keeps the transcripts untouched, and the caller is told below that the workspace was
            // not found.
            if (!hidden)
                return {};
            return delete_workspace_transcripts(connection, request.workspace_id);
        });
        TRY(removed.map_error(to_command_error));
    }
    if (!hidden)
        return unexpected(WORKSPACE_NOT_FOUND);
    return load_desktop_snapshot(services, std::nullopt, form);
}

Result<DesktopSnapshot, CommandError> rename_workspace(const WorkspaceServices& services,
                                                       const RenameWorkspaceRequest& request, DocumentForm form)
{
    auto name = trim(request.name);
    if (name.empty() || name.size() > MAX_WORKSPACE_RENAME_BYTES)
        return unexpected(INVALID_DESKTOP_REQUEST);
    if (!valid_identifier(request.workspace_id))
        return unexpected(INVALID_DESKTOP_REQUEST);
    // Two failures are kept apart: a storage error leaves through TRY, while a plain false means
    // that no visible workspace has this id.
    if (!TRY(rename_visible_workspace(services.database(), request.workspace_id, name).map_error(to_command_error)))
        return unexpected(WORKSPACE_NOT_FOUND);
    return load_desktop_snapshot(services, request.workspace_id, form);
}

SnapshotText desktop_snapshot_command(WorkspaceServices& services, const SnapshotRequest& request, DocumentForm form)
{
    // The test is for presence, not value, so a `since` of 0 also asks for changes. In the whole
    // form `since` is ignored and the full document is sent.
    if (request.since && form == DocumentForm::page)
        return desktop_snapshot_changes_text(services, *request.since);
    return shared_desktop_snapshot_reply_text(services, std::nullopt, form);
}

SnapshotReply create_project_command(WorkspaceServices& services, const CreateProjectRequest& request,
                                     DocumentForm form)
{
    return document_of(create_project(services, request, form));
}

SnapshotReply create_project_workspace_command(WorkspaceServices& services,
                                               const CreateProjectWorkspaceRequest& request, DocumentForm form)
{
    return document_of(create_project_workspace(services, request, form));
}

SnapshotReply create_workspace_command(WorkspaceServices& services, const CreateWorkspaceRequest& request,
                                       DocumentForm form)
{
    return document_of(create_workspace(services, request, form));
}

SnapshotReply rename_project_command(WorkspaceServices& services, const RenameProjectRequest& request,
                                     DocumentForm form)
{
    return document_of(rename_project(services, request, form));
}

SnapshotReply rename_workspace_command(WorkspaceServices& services, const RenameWorkspaceRequest& request,
                                       DocumentForm form)
{
    return document_of(rename_workspace(services, request, form));
}

SnapshotReply remove_project_command(WorkspaceServices& services, const ProjectIdRequest& request, DocumentForm form)
{
    return document_of(remove_project(services, request, form));
}

SnapshotReply remove_workspace_command(WorkspaceServices& services, const WorkspaceIdRequest& request,
                                       DocumentForm form)
{
    return document_of(remove_workspace(services, request, form));
}

SnapshotReply reorder_projects_command(WorkspaceServices& services, const ReorderProjectsRequest& request,
                                       DocumentForm form)
{
    return document_of(reorder_projects(services, request, form));
}

SnapshotReply reorder_workspaces_command(WorkspaceServices& services, const ReorderWorkspacesRequest& request,
                                         DocumentForm form)
{
    return document_of(reorder_workspaces(services, request, form));
}

SnapshotText activate_workspace_command(WorkspaceServices& services, const WorkspaceIdRequest& request,
                                        DocumentForm form)
{
    // The move to the front comes first, so that the snapshot read next already shows the new
    // order; if it fails, its error is the reply.
    TRY(bring_workspace_to_front(services, request));
    return shared_desktop_snapshot_reply_text(services, request.workspace_id, form);
}

// Takes no document form, because its reply is not a snapshot.
SnapshotReply update_workspace_tabs_command(WorkspaceServices& services, const UpdateWorkspaceTabsRequest& request)
{
    return update_workspace_tabs(services, request);
}

}  // namespace qm
