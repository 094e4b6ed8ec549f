/*
 * Ties the names of the three history timeline commands to their handlers, each marked
 * asynchronous with failures in command form.
 */
#include "timeline/timeline_command_rows.h"

#include "app_state/application_state.h"
#include "commands/command_row.h"
#include "timeline/timeline_commands.h"

namespace qm {

std::vector<app::CommandRow> timeline_command_rows()
{
    using namespace app;
    // Each handler takes the storage lock, and the diagnostics one reads every event, so a call
    // can last long.
    return {
        command("phase_ten_list_blackbox_timeline", Mode::Async, ErrorForm::Command, &list_blackbox_timeline),
        command("phase_ten_get_blackbox_storage_diagnostics", Mode::Async, ErrorForm::Command,
                &get_blackbox_storage_diagnostics),
        command("phase_ten_cleanup_blackbox_history", Mode::Async, ErrorForm::Command, &cleanup_blackbox_history),
    };
}

}  // namespace qm
