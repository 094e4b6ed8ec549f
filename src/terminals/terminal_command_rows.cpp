/*
 * Lists the terminal commands by the name they are called with, tying each to its handler, its way
 * of running and the form its errors take.
 */
#include "terminals/terminal_command_rows.h"

#include "commands/command_row.h"
#include "terminals/commands.h"

namespace qm {

std::vector<app::CommandRow> terminal_command_rows()
{
    using namespace app;
    // Start, restart and stop are wrapped in answers_snapshot. Reading output can long-poll, so it
    // is registered through waiting_command instead of with a Mode.
    return {
        answers_snapshot(command("phase_six_start_global_terminal", Mode::Async, ErrorForm::TerminalCommand,
                                 &start_global_terminal)),
        answers_snapshot(
            command("phase_six_restart_terminal", Mode::Async, ErrorForm::TerminalCommand, &restart_terminal_command)),
        answers_snapshot(
            command("phase_six_stop_terminal", Mode::Async, ErrorForm::TerminalCommand, &stop_terminal_command)),
        waiting_command("phase_six_get_terminal_output", ErrorForm::TerminalCommand, &get_terminal_output),
        command("phase_six_resize_terminal", Mode::Sync, ErrorForm::TerminalCommand, &resize_terminal_command),
        command("phase_six_write_terminal", Mode::Sync, ErrorForm::TerminalCommand, &write_terminal_command),
    };
}

}  // namespace qm
