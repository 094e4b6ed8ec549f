/*
 * Builds the table that ties command names to the functions handling agent-run review and worktree
 * listing, each with its mode and error form.
 */
#include "run_review/review_command_rows.h"

#include "commands/command_row.h"
#include "desktop_snapshot/snapshot_document.h"
#include "run_review/review_commands.h"
#include "run_review/run_directory_listing.h"

namespace qm {

std::vector<app::CommandRow> run_review_command_rows()
{
    using namespace app;
    // The names are what a caller uses to reach a command, so they must match on both sides. Only
    // repair is wrapped in answers_snapshot; apply carries its snapshot inside RunApplyReply. The
    // two listing commands report errors in the FileCommand form, the others as AgentCommand.
    return {
        answers_snapshot(
            command("phase_seven_repair_agent_run", Mode::Async, ErrorForm::AgentCommand, &repair_agent_run)),
        command("phase_seven_review_agent_run", Mode::Async, ErrorForm::AgentCommand, &review_agent_run),
        command("phase_seven_apply_agent_run", Mode::Async, ErrorForm::AgentCommand, &apply_agent_run),
        command("phase_seven_get_agent_run_diff", Mode::Async, ErrorForm::AgentCommand, &get_agent_run_diff),
        command("phase_seven_get_agent_run_file", Mode::Async, ErrorForm::AgentCommand, &get_agent_run_file),
        command("phase_ten_list_team_run_directory", Mode::Async, ErrorForm::FileCommand,
                &list_team_run_directory_command),
        command("phase_ten_list_agent_run_directory", Mode::Async, ErrorForm::FileCommand,
                &list_agent_run_directory_command),
    };
}

}  // namespace qm
