/*
 * Binds the four phone companion command names to the functions that run them and gives their
 * shared state its parameter name.
 */
#include "companion/companion_command_rows.h"

#include "commands/command_row.h"
#include "companion/companion_commands.h"

namespace qm::app {
// A template has to be specialised before anything instantiates it for this type, so this stands
// ahead of the rows.
template <>
struct StateParameter<companion::CompanionServices> {
    static constexpr std::string_view name = "services";
};
}  // namespace qm::app

namespace qm {

std::vector<app::CommandRow> companion_command_rows()
{
    using namespace app;
    using namespace companion;
    return {
        command("phase_eight_companion_begin_pairing", Mode::Async, ErrorForm::IntegrationCommand,
                &companion_begin_pairing),
        command("phase_eight_companion_status", Mode::Async, ErrorForm::IntegrationCommand, &companion_status_command),
        command("phase_eight_companion_stop", Mode::Async, ErrorForm::IntegrationCommand, &companion_stop),
        command("phase_eight_companion_revoke_device", Mode::Async, ErrorForm::IntegrationCommand,
                &companion_revoke_device),
    };
}

}  // namespace qm
