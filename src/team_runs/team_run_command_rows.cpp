/*
 * Builds the table that ties the command names of team runs to the functions that carry them out.
 * A row pairs a name with a handler pointer, and the rows here share asynchronous mode and the
 * agent-command error form. Handlers whose whole reply is the desktop snapshot are wrapped in
 * answers_snapshot; those with a reply type of their own stay bare.
 */
#include "team_runs/team_run_command_rows.h"

#include "commands/command_row.h"
#include "desktop_snapshot/snapshot_document.h"
#include "team_runs/team_run_commands.h"
#include "team_runs/team_run_services.h"

namespace qm {

std::vector<app::CommandRow> team_run_command_rows()
{
    using namespace app;
    // The wrapper has to follow the handler's return type. Handlers returning TeamCommandResult
    // are wrapped, while apply, review, diff, file and pull request return their own structs, even
    // where a snapshot is one member of them. A handler that changes its reply type needs its row
    // changed too.
    return {
        answers_snapshot(command("phase_seven_start_team_run", Mode::Async, ErrorForm::AgentCommand, &start_team_run)),
        answers_snapshot(
            command("phase_seven_cancel_team_run", Mode::Async, ErrorForm::AgentCommand, &cancel_team_run)),
        command("phase_seven_apply_team_run", Mode::Async, ErrorForm::AgentCommand, &apply_team_run),
        answers_snapshot(
            command("phase_seven_cleanup_team_run", Mode::Async, ErrorForm::AgentCommand, &cleanup_team_run)),
        answers_snapshot(
            command("phase_seven_remove_team_run", Mode::Async, ErrorForm::AgentCommand, &remove_team_run)),
        command("phase_seven_review_team_run", Mode::Async, ErrorForm::AgentCommand, &review_team_run),
        answers_snapshot(
            command("phase_seven_confirm_team_review", Mode::Async, ErrorForm::AgentCommand, &confirm_team_review)),
        answers_snapshot(
            command("phase_seven_reject_team_review", Mode::Async, ErrorForm::AgentCommand, &reject_team_review)),
        answers_snapshot(command("phase_seven_accept_blocked_team_result", Mode::Async, ErrorForm::AgentCommand,
                                 &accept_blocked_team_result)),
        answers_snapshot(command("phase_seven_retry_blocked_team_run", Mode::Async, ErrorForm::AgentCommand,
                                 &retry_blocked_team_run)),
        answers_snapshot(command("phase_seven_run_foundry_verification", Mode::Async, ErrorForm::AgentCommand,
                                 &run_foundry_verification)),
        answers_snapshot(command("phase_seven_cancel_foundry_verification", Mode::Async, ErrorForm::AgentCommand,
                                 &cancel_foundry_verification)),
        command("phase_seven_create_team_run_pull_request", Mode::Async, ErrorForm::AgentCommand,
                &create_team_run_pull_request),
        command("phase_seven_get_team_run_diff", Mode::Async, ErrorForm::AgentCommand, &get_team_run_diff),
        command("phase_seven_get_team_run_file", Mode::Async, ErrorForm::AgentCommand, &get_team_run_file),
    };
}

}  // namespace qm
