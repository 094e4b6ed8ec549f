// The application's command table: one row per command, next to its siblings.
// Rows are added as their handlers land; tests check every row's mode and
// error form against the full list of commands.

#include "app/command_row.h"
#include "app/diagnostic_commands.h"

namespace qm::app {

std::vector<CommandRow> application_command_rows()
{
    return {
        command_with_arguments("phase_one_diagnostic", Mode::Sync, ErrorForm::String, &phase_one_diagnostic),
        command_with_arguments("resolve_main_window_close", Mode::Sync, ErrorForm::String, &resolve_main_window_close),
    };
}

}  // namespace qm::app
