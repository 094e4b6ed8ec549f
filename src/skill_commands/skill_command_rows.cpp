/*
 * Ties the two skill command names to their handlers, both registered as synchronous and reporting
 * their errors as strings.
 */
#include "skill_commands/skill_command_rows.h"

#include "app_state/application_state.h"
#include "commands/command_row.h"
#include "skill_commands/skill_commands.h"

namespace qm {

std::vector<app::CommandRow> skill_command_rows()
{
    using namespace app;
    return {
        command("phase_twelve_save_skill", Mode::Sync, ErrorForm::String, &save_skill),
        command("phase_twelve_remove_skill", Mode::Sync, ErrorForm::String, &remove_skill),
    };
}

}  // namespace qm
