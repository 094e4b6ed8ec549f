/*
 * Builds the table that ties the name of each thread command to the function that answers it, with
 * its mode and the form of its errors. The folder, move, rename and editor context commands are
 * Sync and the others Async, and all share the ThreadCommand error form. It also gives the
 * TypeScript type of NullableText.
 */
#include "threads/thread_command_rows.h"

#include "commands/command_row.h"
#include "desktop_snapshot/snapshot_document.h"
#include "threads/thread_commands.h"
#include "threads/thread_editor_context.h"
#include "threads/thread_folders.h"
#include "threads/thread_services.h"

namespace qm {

// Read by its own reader: a string or null.
template <>
struct TypeScriptTraits<NullableText> {
    // Must agree with record::read<NullableText> in thread_commands.cpp, which takes a string or
    // null and refuses anything else.
    static constexpr std::string_view expression = "string | null";
};

// The names are written out and not taken from the functions, so renaming a function leaves its
// command as it was, while changing a string here breaks whoever calls by that name. Several
// functions end in _command because a function without that ending does the work beneath them:
// apply_workspace_thread_command only passes its request to apply_workspace_thread. Point a row at
// the _command one where both exist.
std::vector<app::CommandRow> thread_command_rows()
{
    using namespace app;
    return {
        command("phase_eleven_list_workspace_thread_folders", Mode::Sync, ErrorForm::ThreadCommand,
                &list_workspace_thread_folders_command),
        command("phase_eleven_save_workspace_thread_folder", Mode::Sync, ErrorForm::ThreadCommand,
                &save_workspace_thread_folder),
        command("phase_eleven_remove_workspace_thread_folder", Mode::Sync, ErrorForm::ThreadCommand,
                &remove_workspace_thread_folder),
        command("phase_eleven_move_workspace_thread", Mode::Sync, ErrorForm::ThreadCommand, &move_workspace_thread),
        command("phase_eleven_rename_workspace_thread", Mode::Sync, ErrorForm::ThreadCommand, &rename_workspace_thread),
        command("phase_eleven_send_workspace_thread_editor_context", Mode::Sync, ErrorForm::ThreadCommand,
                &send_workspace_thread_editor_context),
        command("phase_eleven_list_workspace_threads", Mode::Async, ErrorForm::ThreadCommand,
                &list_workspace_threads_command),
        command("phase_eleven_get_workspace_thread", Mode::Async, ErrorForm::ThreadCommand, &get_workspace_thread),
        command("phase_eleven_create_workspace_thread", Mode::Async, ErrorForm::ThreadCommand,
                &create_workspace_thread_command),
        command("phase_eleven_send_workspace_thread_message", Mode::Async, ErrorForm::ThreadCommand,
                &send_workspace_thread_message),
        command("phase_eleven_interrupt_workspace_thread", Mode::Async, ErrorForm::ThreadCommand,
                &interrupt_workspace_thread),
        command("phase_eleven_resolve_workspace_thread_approval", Mode::Async, ErrorForm::ThreadCommand,
                &resolve_workspace_thread_approval),
        command("phase_eleven_update_workspace_thread_settings", Mode::Async, ErrorForm::ThreadCommand,
                &update_workspace_thread_settings),
        command("phase_eleven_archive_workspace_thread", Mode::Async, ErrorForm::ThreadCommand,
                &archive_workspace_thread_command),
        command("phase_eleven_review_workspace_thread", Mode::Async, ErrorForm::ThreadCommand,
                &review_workspace_thread_command),
        command("phase_eleven_apply_workspace_thread", Mode::Async, ErrorForm::ThreadCommand,
                &apply_workspace_thread_command),
        command("phase_eleven_undo_workspace_thread_apply", Mode::Async, ErrorForm::ThreadCommand,
                &undo_workspace_thread_apply_command),
        command("phase_eleven_read_workspace_thread_file", Mode::Async, ErrorForm::ThreadCommand,
                &read_workspace_thread_file),
        command("phase_eleven_write_workspace_thread_file", Mode::Async, ErrorForm::ThreadCommand,
                &write_workspace_thread_file),
    };
}

}  // namespace qm
