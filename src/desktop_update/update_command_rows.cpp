/*
 * Builds the rows of the two self-update commands. The check is registered as a plain command,
 * while the install row also names its request type and points at a handler taking the raw
 * invocation.
 */
#include "desktop_update/update_command_rows.h"

#include "commands/command_row.h"
#include "desktop_update/update_commands.h"

namespace qm {

std::vector<app::CommandRow> update_command_rows()
{
    using namespace app;
    return {
        command("check_desktop_update", Mode::Async, ErrorForm::Command, &check_desktop_update),
        command_with_arguments<InstallDesktopUpdateRequest>("install_desktop_update", Mode::Async, ErrorForm::Command,
                                                            &install_desktop_update_row),
    };
}

}  // namespace qm
