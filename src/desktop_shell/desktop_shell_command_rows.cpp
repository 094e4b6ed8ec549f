/*
 * Builds the table that ties the desktop shell's command names to their handlers, with a run mode
 * and an error form for each row. The phase_three rows report errors in the DesktopShell form and
 * the phase_ten rows in the FileCommand form, so a row moved or copied between the two groups
 * needs its form checked as well.
 */
#include "desktop_shell/desktop_shell_command_rows.h"

#include "commands/command_row.h"
#include "desktop_shell/notification_command.h"
#include "desktop_shell/path_commands.h"
#include "desktop_shell/shell_commands.h"
#include "desktop_shell/terminal_clipboard.h"
#include "desktop_shell/user_file_saves.h"
#include "desktop_shell/workspace_folder.h"

namespace qm {

std::vector<app::CommandRow> desktop_shell_command_rows()
{
    using namespace app;
    // The name strings are independent of the C++ function names: phase_three_open_path runs
    // open_path_command, so renaming a handler leaves its command name unchanged. Setting the UI
    // scale is the one Sync row, and the one that spells out its request and result types,
    // ScaleRequest and std::monostate, as template arguments.
    return {
        command("phase_three_application_paths", Mode::Async, ErrorForm::DesktopShell, &application_paths),
        command("phase_three_first_run_status", Mode::Async, ErrorForm::DesktopShell, &first_run_status),
        command("phase_three_complete_first_run", Mode::Async, ErrorForm::DesktopShell, &complete_first_run),
        command("phase_three_save_dialog", Mode::Async, ErrorForm::DesktopShell, &save_dialog),
        command("phase_three_select_folder", Mode::Async, ErrorForm::DesktopShell, &select_folder),
        command("phase_three_open_path", Mode::Async, ErrorForm::DesktopShell, &open_path_command),
        command("phase_three_show_notification", Mode::Async, ErrorForm::DesktopShell, &show_notification),
        command("phase_three_export_theme", Mode::Async, ErrorForm::DesktopShell, &export_theme),
        command("phase_three_open_external_url", Mode::Async, ErrorForm::DesktopShell, &open_external_url),
        command("phase_three_copy_text", Mode::Async, ErrorForm::DesktopShell, &copy_text),
        command_with_arguments<ScaleRequest, std::monostate>("phase_three_set_ui_scale", Mode::Sync,
                                                             ErrorForm::DesktopShell, &set_ui_scale_command),
        command("phase_ten_write_terminal_clipboard", Mode::Async, ErrorForm::FileCommand, &write_terminal_clipboard),
        command("phase_ten_show_workspace_in_explorer", Mode::Async, ErrorForm::FileCommand,
                &show_workspace_in_explorer),
        command("phase_ten_save_blackbox_export", Mode::Async, ErrorForm::FileCommand, &save_blackbox_export),
        command("phase_ten_save_workspace_file_as", Mode::Async, ErrorForm::FileCommand, &save_workspace_file_as),
    };
}

}  // namespace qm
