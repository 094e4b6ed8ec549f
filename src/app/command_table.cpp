// The application's command table: one row per command, next to its siblings.
// Rows are added as their handlers land; tests check every row's mode and
// error form against the full list of commands.

#include "app/command_row.h"
#include "app/diagnostic_commands.h"
#include "desktop_update/update_commands.h"
#include "phase_three/notification_command.h"
#include "phase_three/path_commands.h"
#include "phase_three/shell_commands.h"

namespace qm::app {

std::vector<CommandRow> application_command_rows()
{
    return {
        command_with_arguments("phase_one_diagnostic", Mode::Sync, ErrorForm::String, &phase_one_diagnostic),
        command_with_arguments("resolve_main_window_close", Mode::Sync, ErrorForm::String, &resolve_main_window_close),

        command("phase_three_application_paths", Mode::Async, ErrorForm::DesktopShell, &phase_three_application_paths),
        command("phase_three_first_run_status", Mode::Async, ErrorForm::DesktopShell, &phase_three_first_run_status),
        command("phase_three_complete_first_run", Mode::Async, ErrorForm::DesktopShell, &phase_three_complete_first_run),
        command("phase_three_save_dialog", Mode::Async, ErrorForm::DesktopShell, &phase_three_save_dialog),
        command("phase_three_select_folder", Mode::Async, ErrorForm::DesktopShell, &phase_three_select_folder),
        command("phase_three_open_path", Mode::Async, ErrorForm::DesktopShell, &phase_three_open_path),
        command("phase_three_show_notification", Mode::Async, ErrorForm::DesktopShell, &phase_three_show_notification),
        command("phase_three_export_theme", Mode::Async, ErrorForm::DesktopShell, &phase_three_export_theme),
        command("phase_three_open_external_url", Mode::Async, ErrorForm::DesktopShell, &phase_three_open_external_url),
        command("phase_three_copy_text", Mode::Async, ErrorForm::DesktopShell, &phase_three_copy_text),
        command_with_arguments("phase_three_set_ui_scale", Mode::Sync, ErrorForm::DesktopShell, &phase_three_set_ui_scale),
        command("check_desktop_update", Mode::Async, ErrorForm::Command, &check_desktop_update),
        command_with_arguments("install_desktop_update", Mode::Async, ErrorForm::Command, &install_desktop_update_row),
    };
}

}  // namespace qm::app
