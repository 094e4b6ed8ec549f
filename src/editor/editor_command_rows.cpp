/*
 * Maps the editor's command names to their handlers, giving each a run mode and an error form. The
 * workspace file commands and search_workspace_files use the Command form; the started searches,
 * drafts and watchers use the String form. Saving, loading and deleting drafts and cancelling a
 * search are Sync, the rest Async.
 */
#include "editor/editor_command_rows.h"

#include "commands/command_row.h"
#include "editor/editor_drafts.h"
#include "editor/editor_services.h"
#include "editor/workspace_file_commands.h"
#include "editor/workspace_search_commands.h"
#include "editor/workspace_watcher_commands.h"

namespace qm {

std::vector<app::CommandRow> editor_command_rows()
{
    using namespace app;
    // The string is the command's registered name and is independent of the handler's:
    // "phase_five_read_workspace_file" runs read_workspace_file_command. A handler can be renamed
    // freely, while changing a string changes the name under which the command is registered.
    return {
        command("phase_five_read_workspace_file", Mode::Async, ErrorForm::Command, &read_workspace_file_command),
        command("phase_five_stat_workspace_file", Mode::Async, ErrorForm::Command, &stat_workspace_file_command),
        command("phase_five_list_workspace_directory", Mode::Async, ErrorForm::Command,
                &list_workspace_directory_command),
        command("phase_five_write_workspace_file", Mode::Async, ErrorForm::Command, &write_workspace_file_command),
        command("phase_five_search_workspace_files", Mode::Async, ErrorForm::Command, &search_workspace_files),
        command("phase_five_start_workspace_search", Mode::Async, ErrorForm::String, &start_workspace_search),
        command("phase_five_poll_workspace_search", Mode::Async, ErrorForm::String, &poll_workspace_search),
        command("phase_five_cancel_workspace_search", Mode::Sync, ErrorForm::String, &cancel_workspace_search),
        command("phase_five_save_editor_draft", Mode::Sync, ErrorForm::String, &save_editor_draft),
        command("phase_five_load_editor_draft", Mode::Sync, ErrorForm::String, &load_editor_draft),
        command("phase_five_delete_editor_draft", Mode::Sync, ErrorForm::String, &delete_editor_draft),
        command("phase_five_start_workspace_watcher", Mode::Async, ErrorForm::String, &start_workspace_watcher),
        command("phase_five_poll_workspace_watcher", Mode::Async, ErrorForm::String, &poll_workspace_watcher),
        command("phase_five_stop_workspace_watcher", Mode::Async, ErrorForm::String, &stop_workspace_watcher),
    };
}

}  // namespace qm
