// The application's command table: one row per command, next to its siblings.
// Rows are added as their handlers land; tests check every row's mode and
// error form against the full list of commands.

#include "app/commands/command_row.h"
#include "app/diagnostic_commands.h"
#include "desktop_shell/update/update_commands.h"
#include "git/git_commands.h"
#include "projects/project_commands.h"
#include "terminals/commands.h"
#include "preferences/runtime_preferences_commands.h"
#include "terminals/workspace/workspace_terminal_commands.h"
#include "desktop_shell/notification_command.h"
#include "desktop_shell/path_commands.h"
#include "desktop_shell/shell_commands.h"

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

        command("phase_ten_update_runtime_preferences", Mode::Async, ErrorForm::Command,
                &phase_ten_update_runtime_preferences),

        command("phase_five_snapshot", Mode::Async, ErrorForm::Command, &phase_five_snapshot),
        command("phase_five_create_project", Mode::Async, ErrorForm::Command, &phase_five_create_project),
        command("phase_five_create_project_workspace", Mode::Async, ErrorForm::Command,
                &phase_five_create_project_workspace),
        command("phase_five_create_workspace", Mode::Async, ErrorForm::Command, &phase_five_create_workspace),
        command("phase_five_rename_project", Mode::Async, ErrorForm::Command, &phase_five_rename_project),
        command("phase_five_rename_workspace", Mode::Async, ErrorForm::Command, &phase_five_rename_workspace),
        command("phase_five_remove_project", Mode::Async, ErrorForm::Command, &phase_five_remove_project),
        command("phase_five_remove_workspace", Mode::Async, ErrorForm::Command, &phase_five_remove_workspace),
        command("phase_five_reorder_projects", Mode::Async, ErrorForm::Command, &phase_five_reorder_projects),
        command("phase_five_reorder_workspaces", Mode::Async, ErrorForm::Command, &phase_five_reorder_workspaces),
        command("phase_five_activate_workspace", Mode::Async, ErrorForm::Command, &phase_five_activate_workspace),
        command("phase_five_update_workspace_tabs", Mode::Async, ErrorForm::Command, &phase_five_update_workspace_tabs),

        command("phase_six_start_workspace", Mode::Async, ErrorForm::Command, &phase_six_start_workspace),
        command("phase_six_pause_workspace", Mode::Async, ErrorForm::Command, &phase_six_pause_workspace),
        command("phase_six_start_global_terminal", Mode::Async, ErrorForm::Command, &phase_six_start_global_terminal),
        command("phase_six_restart_terminal", Mode::Async, ErrorForm::Command, &phase_six_restart_terminal),
        command("phase_six_stop_terminal", Mode::Async, ErrorForm::Command, &phase_six_stop_terminal),
        command("phase_six_get_terminal_output", Mode::Async, ErrorForm::Command, &phase_six_get_terminal_output),
        command("phase_six_resize_terminal", Mode::Sync, ErrorForm::Command, &phase_six_resize_terminal),
        command("phase_six_write_terminal", Mode::Sync, ErrorForm::Command, &phase_six_write_terminal),

        command("phase_five_get_workspace_git_status", Mode::Async, ErrorForm::Command,
                &phase_five_get_workspace_git_status),
        command("phase_five_get_workspace_file_diff", Mode::Async, ErrorForm::Command,
                &phase_five_get_workspace_file_diff),
        command("phase_five_initialize_workspace_git", Mode::Async, ErrorForm::Command,
                &phase_five_initialize_workspace_git),
        command("phase_five_stage_workspace_git_files", Mode::Async, ErrorForm::Command,
                &phase_five_stage_workspace_git_files),
        command("phase_five_unstage_workspace_git_files", Mode::Async, ErrorForm::Command,
                &phase_five_unstage_workspace_git_files),
        command("phase_five_commit_workspace_git", Mode::Async, ErrorForm::Command, &phase_five_commit_workspace_git),
        command("phase_five_pull_workspace_git", Mode::Async, ErrorForm::Command, &phase_five_pull_workspace_git),
        command("phase_five_push_workspace_git", Mode::Async, ErrorForm::Command, &phase_five_push_workspace_git),
        command("phase_five_create_git_checkpoint", Mode::Async, ErrorForm::Command,
                &phase_five_create_git_checkpoint),
        command("phase_five_list_git_checkpoints", Mode::Async, ErrorForm::Command, &phase_five_list_git_checkpoints),
        command("phase_five_preview_git_checkpoint", Mode::Async, ErrorForm::Command,
                &phase_five_preview_git_checkpoint),
        command("phase_five_restore_git_checkpoint", Mode::Async, ErrorForm::Command,
                &phase_five_restore_git_checkpoint),
    };
}

}  // namespace qm::app
