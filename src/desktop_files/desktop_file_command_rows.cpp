/*
 * Builds the table that ties each desktop file command's name to the function that handles it,
 * with every row asynchronous and using the command error form.
 */
#include "desktop_files/desktop_file_command_rows.h"

#include "commands/command_row.h"
#include "desktop_files/desktop_file_commands.h"

namespace qm {

std::vector<app::CommandRow> desktop_file_command_rows()
{
    using namespace app;
    // The quoted names are what a command is looked up by, so renaming a handler function leaves
    // its command name as it is, while changing the text changes what callers must send.
    return {
        command("phase_ten_write_terminal_clipboard", Mode::Async, ErrorForm::Command,
                &phase_ten_write_terminal_clipboard),
        command("phase_ten_show_workspace_in_explorer", Mode::Async, ErrorForm::Command,
                &phase_ten_show_workspace_in_explorer),
        command("phase_ten_save_blackbox_export", Mode::Async, ErrorForm::Command, &phase_ten_save_blackbox_export),
        command("phase_ten_save_workspace_file_as", Mode::Async, ErrorForm::Command,
                &phase_ten_save_workspace_file_as),
        command("phase_ten_list_team_run_directory", Mode::Async, ErrorForm::Command,
                &phase_ten_list_team_run_directory),
        command("phase_ten_list_agent_run_directory", Mode::Async, ErrorForm::Command,
                &phase_ten_list_agent_run_directory),
    };
}

}  // namespace qm
