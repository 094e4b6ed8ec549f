#include "projects/project_command_rows.h"

#include "commands/command_row.h"
#include "projects/project_commands.h"

namespace qm {

std::vector<app::CommandRow> project_command_rows()
{
    using namespace app;
    return {
        answers_snapshot(command("phase_five_snapshot", Mode::Async, ErrorForm::Command, &phase_five_snapshot)),
        answers_snapshot(
            command("phase_five_create_project", Mode::Async, ErrorForm::Command, &phase_five_create_project)),
        answers_snapshot(command("phase_five_create_project_workspace", Mode::Async, ErrorForm::Command,
                                 &phase_five_create_project_workspace)),
        answers_snapshot(
            command("phase_five_create_workspace", Mode::Async, ErrorForm::Command, &phase_five_create_workspace)),
        answers_snapshot(
            command("phase_five_rename_project", Mode::Async, ErrorForm::Command, &phase_five_rename_project)),
        answers_snapshot(
            command("phase_five_rename_workspace", Mode::Async, ErrorForm::Command, &phase_five_rename_workspace)),
        answers_snapshot(
            command("phase_five_remove_project", Mode::Async, ErrorForm::Command, &phase_five_remove_project)),
        answers_snapshot(
            command("phase_five_remove_workspace", Mode::Async, ErrorForm::Command, &phase_five_remove_workspace)),
        answers_snapshot(
            command("phase_five_reorder_projects", Mode::Async, ErrorForm::Command, &phase_five_reorder_projects)),
        answers_snapshot(
            command("phase_five_reorder_workspaces", Mode::Async, ErrorForm::Command, &phase_five_reorder_workspaces)),
        answers_snapshot(
            command("phase_five_activate_workspace", Mode::Async, ErrorForm::Command, &phase_five_activate_workspace)),
        answers_workspace_runtime(command("phase_five_update_workspace_tabs", Mode::Async, ErrorForm::Command,
                                          &phase_five_update_workspace_tabs)),
    };
}

}  // namespace qm
