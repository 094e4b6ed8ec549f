/*
 * Supplies the command table row that binds the runtime preferences update command's name to its
 * handler, as an asynchronous command wrapped by answers_snapshot.
 */
#include "preferences/preferences_command_rows.h"

#include "commands/command_row.h"
#include "preferences/runtime_preferences_commands.h"

namespace qm {

std::vector<app::CommandRow> preferences_command_rows()
{
    using namespace app;
    return {
        answers_snapshot(command("phase_ten_update_runtime_preferences", Mode::Async, ErrorForm::Command,
                                 &update_runtime_preferences)),
    };
}

}  // namespace qm
