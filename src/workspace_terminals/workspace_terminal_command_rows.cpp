/*
 * Builds the table rows that tie the start and pause command names to their handlers, both
 * asynchronous, with terminal command errors and the workspace runtime as their answer.
 */
#include "workspace_terminals/workspace_terminal_command_rows.h"

#include "commands/command_row.h"
#include "workspace_terminals/workspace_terminal_commands.h"

namespace qm {

std::vector<app::CommandRow> workspace_terminal_command_rows()
{
    using namespace app;
    return {
        answers_workspace_runtime(
            command("phase_six_start_workspace", Mode::Async, ErrorForm::TerminalCommand, &start_workspace_command)),
        answers_workspace_runtime(
            command("phase_six_pause_workspace", Mode::Async, ErrorForm::TerminalCommand, &pause_workspace)),
    };
}

}  // namespace qm
