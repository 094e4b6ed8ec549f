/*
 * Builds the six rows that tie the file comment commands' names to their handlers. Each row is
 * asynchronous, so its handler runs on a blocking thread while the dispatching thread goes on, and
 * each writes its failures in the thread family's form.
 */
#include "comments/comment_command_rows.h"

#include "app_state/application_state.h"
#include "commands/command_row.h"
#include "comments/comment_commands.h"

namespace qm {

std::vector<app::CommandRow> comment_command_rows()
{
    using namespace app;
    // The table finds a row by exact match, so a changed string here makes its callers get "not
    // found".
    return {
        command("phase_eleven_list_workspace_file_comments", Mode::Async, ErrorForm::ThreadCommand,
                &list_workspace_file_comments),
        command("phase_eleven_create_workspace_file_comment", Mode::Async, ErrorForm::ThreadCommand,
                &create_workspace_file_comment),
        command("phase_eleven_reply_workspace_file_comment", Mode::Async, ErrorForm::ThreadCommand,
                &reply_workspace_file_comment),
        command("phase_eleven_set_workspace_file_comment_status", Mode::Async, ErrorForm::ThreadCommand,
                &set_workspace_file_comment_status),
        command("phase_eleven_update_workspace_file_comment_anchor", Mode::Async, ErrorForm::ThreadCommand,
                &update_workspace_file_comment_anchor),
        command("phase_eleven_delete_workspace_file_comment", Mode::Async, ErrorForm::ThreadCommand,
                &delete_workspace_file_comment),
    };
}

}  // namespace qm
