/*
 * Ties each git command name to the handler that answers it, as rows made from the name, an async
 * mode, an error form and a function pointer. Building the rows only takes the handlers'
 * addresses; no handler is called and no git process starts here.
 */
#include "git/git_command_rows.h"

#include "commands/command_row.h"
#include "git/git_commands.h"

namespace qm {

std::vector<app::CommandRow> git_command_rows()
{
    using namespace app;
    // The rows wrapped in answers_snapshot are those whose handler returns a GitCommandResult,
    // where the snapshot is the whole answer. Restore takes a DocumentForm too but stays
    // unwrapped, because its snapshot is one field of a RestoredGitCheckpoint.
    return {
        command("phase_five_get_workspace_file_diff", Mode::Async, ErrorForm::Command,
                &get_workspace_file_diff_command),
        command("phase_five_get_workspace_git_status", Mode::Async, ErrorForm::Command, &get_workspace_git_status),
        answers_snapshot(
            command("phase_five_initialize_workspace_git", Mode::Async, ErrorForm::Command, &initialize_workspace_git)),
        answers_snapshot(command("phase_five_stage_workspace_git_files", Mode::Async, ErrorForm::Command,
                                 &stage_workspace_git_files)),
        answers_snapshot(command("phase_five_unstage_workspace_git_files", Mode::Async, ErrorForm::Command,
                                 &unstage_workspace_git_files)),
        answers_snapshot(
            command("phase_five_commit_workspace_git", Mode::Async, ErrorForm::Command, &commit_workspace_git)),
        answers_snapshot(
            command("phase_five_pull_workspace_git", Mode::Async, ErrorForm::Command, &pull_workspace_git)),
        answers_snapshot(
            command("phase_five_push_workspace_git", Mode::Async, ErrorForm::Command, &push_workspace_git)),
        command("phase_five_create_git_checkpoint", Mode::Async, ErrorForm::Command, &create_git_checkpoint_command),
        command("phase_five_list_git_checkpoints", Mode::Async, ErrorForm::Command, &list_git_checkpoints_command),
        command("phase_five_preview_git_checkpoint", Mode::Async, ErrorForm::Command, &preview_git_checkpoint_command),
        command("phase_five_restore_git_checkpoint", Mode::Async, ErrorForm::Command, &restore_git_checkpoint_command),
    };
}

}  // namespace qm
