/*
 * Builds the table that ties the name of each team command to the function that answers it. A row
 * is made by command from a name, a mode, an error form and a function pointer, and is then
 * wrapped by answers_snapshot. The rows share the Async mode and the AgentCommand error form,
 * while their handlers differ in request type and, for plan approval, in error type.
 */
#include "team_commands/team_command_rows.h"

#include "commands/command_row.h"
#include "team_board/board_item_commands.h"
#include "team_board/board_refresh.h"
#include "team_commands/orchestrator_message_commands.h"
#include "team_commands/plan_commands.h"
#include "team_commands/team_commands.h"

namespace qm {

std::vector<app::CommandRow> team_command_rows()
{
    using namespace app;
    // The compiler checks that a handler exists, but not that it belongs to the name beside it:
    // two swapped pointers would still build and answer the wrong command. The names are plain
    // strings, so renaming one here also changes what a caller must send.
    return {
        answers_snapshot(command("phase_seven_create_team", Mode::Async, ErrorForm::AgentCommand, &create_team)),
        answers_snapshot(
            command("phase_seven_update_team", Mode::Async, ErrorForm::AgentCommand, &update_team_command)),
        answers_snapshot(command("phase_seven_remove_team", Mode::Async, ErrorForm::AgentCommand, &remove_team)),
        answers_snapshot(
            command("phase_seven_approve_team_plan", Mode::Async, ErrorForm::AgentCommand, &approve_team_plan_command)),
        answers_snapshot(
            command("phase_seven_revise_team_plan", Mode::Async, ErrorForm::AgentCommand, &revise_team_plan_command)),
        answers_snapshot(command("phase_seven_send_team_orchestrator_message", Mode::Async, ErrorForm::AgentCommand,
                                 &send_team_orchestrator_message)),
        answers_snapshot(command("phase_seven_cancel_team_orchestrator_message", Mode::Async, ErrorForm::AgentCommand,
                                 &cancel_team_orchestrator_message)),
        answers_snapshot(command("phase_seven_refresh_team_board", Mode::Async, ErrorForm::AgentCommand,
                                 &refresh_team_board_command)),
        answers_snapshot(
            command("phase_seven_move_team_board_item", Mode::Async, ErrorForm::AgentCommand, &move_team_board_item)),
        answers_snapshot(
            command("phase_seven_start_team_board_item", Mode::Async, ErrorForm::AgentCommand, &start_team_board_item)),
        answers_snapshot(command("phase_seven_dismiss_team_board_item", Mode::Async, ErrorForm::AgentCommand,
                                 &dismiss_team_board_item)),
    };
}

}  // namespace qm
