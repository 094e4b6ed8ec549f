/*
 * Builds the table that ties each project and workspace command name to its handler in
 * project_commands.h. The rows share the async mode and the command error form, and differ in
 * name, handler and the wrapper that declares the kind of reply. The list is built anew on each
 * call and holds no state of its own.
 */
#include "projects/project_command_rows.h"

#include "commands/command_row.h"
#include "projects/project_commands.h"

namespace qm {

std::vector<app::CommandRow> project_command_rows()
{
    using namespace app;
    // The wrapper has to agree with what the handler answers: the tab update returns the workspace
    // runtime reply, so it alone is not marked as a snapshot. Handlers returning a value tree and
    // handlers returning ready text are both passed to command().
    return {
        answers_snapshot(command("phase_five_snapshot", Mode::Async, ErrorForm::Command, &desktop_snapshot_command)),
        answers_snapshot(
            command("phase_five_create_project", Mode::Async, ErrorForm::Command, &create_project_command)),
        answers_snapshot(command("phase_five_create_project_workspace", Mode::Async, ErrorForm::Command,
                                 &create_project_workspace_command)),
        answers_snapshot(
            command("phase_five_create_workspace", Mode::Async, ErrorForm::Command, &create_workspace_command)),
        answers_snapshot(
            command("phase_five_rename_project", Mode::Async, ErrorForm::Command, &rename_project_command)),
        answers_snapshot(
            command("phase_five_rename_workspace", Mode::Async, ErrorForm::Command, &rename_workspace_command)),
        answers_snapshot(
            command("phase_five_remove_project", Mode::Async, ErrorForm::Command, &remove_project_command)),
        answers_snapshot(
            command("phase_five_remove_workspace", Mode::Async, ErrorForm::Command, &remove_workspace_command)),
        answers_snapshot(
            command("phase_five_reorder_projects", Mode::Async, ErrorForm::Command, &reorder_projects_command)),
        answers_snapshot(
            command("phase_five_reorder_workspaces", Mode::Async, ErrorForm::Command, &reorder_workspaces_command)),
        answers_snapshot(
            command("phase_five_activate_workspace", Mode::Async, ErrorForm::Command, &activate_workspace_command)),
        answers_workspace_runtime(command("phase_five_update_workspace_tabs", Mode::Async, ErrorForm::Command,
                                          &update_workspace_tabs_command)),
    };
}

}  // namespace qm
