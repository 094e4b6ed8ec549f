/*
 * Builds the table that ties each routine command's name to the function that answers it. Each row
 * is synchronous and reports its failure as a string. run_routine takes RoutineServices instead of
 * ApplicationState, which is why StateParameter is specialized for that type.
 */
#include "routine_commands/routine_command_rows.h"

#include "app_state/application_state.h"
#include "commands/command_row.h"
#include "routine_commands/routine_commands.h"
#include "routine_runner/routine_launch.h"

namespace qm {

namespace app {
// Manual runs reach the thread manager through the routines' services.
template <>
struct StateParameter<RoutineServices> {
    static constexpr std::string_view name = "threadServices";
};
}  // namespace app

std::vector<app::CommandRow> routine_command_rows()
{
    using namespace app;
    return {
        command("phase_twelve_save_routine", Mode::Sync, ErrorForm::String, &save_routine),
        command("phase_twelve_remove_routine", Mode::Sync, ErrorForm::String, &remove_routine),
        command("phase_twelve_run_routine", Mode::Sync, ErrorForm::String, &run_routine),
    };
}

}  // namespace qm
