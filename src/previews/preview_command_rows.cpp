/*
 * Binds each preview command name to the function that answers it, in a table built afresh on
 * every call. A row carries the name, the way the command runs, the form its errors take and a
 * pointer to the handler.
 */
#include "previews/preview_command_rows.h"

#include "app_state/application_state.h"
#include "commands/command_row.h"
#include "previews/preview_views.h"
#include "previews/run_previews.h"

namespace qm {

std::vector<app::CommandRow> preview_command_rows()
{
    using namespace app;
    // The error form follows the command family: phase_two rows use String, phase_seven rows
    // AgentCommand and phase_eleven rows ThreadCommand. Listing is the one row without a payload
    // and the one marked Sync; its handler only copies records under a lock.
    return {
        command("phase_two_create_preview", Mode::Async, ErrorForm::String, &create_preview),
        command("phase_two_update_preview", Mode::Async, ErrorForm::String, &update_preview),
        command("phase_two_navigate_preview", Mode::Async, ErrorForm::String, &navigate_preview),
        command("phase_two_destroy_preview", Mode::Async, ErrorForm::String, &destroy_preview),
        command_without_payload("phase_two_list_previews", Mode::Sync, ErrorForm::String, &list_previews),
        command("phase_two_preview_operation", Mode::Async, ErrorForm::String, &preview_operation),
        command("phase_seven_start_agent_run_preview", Mode::Async, ErrorForm::AgentCommand, &start_agent_run_preview),
        command("phase_seven_stop_agent_run_preview", Mode::Async, ErrorForm::AgentCommand, &stop_agent_run_preview),
        command("phase_seven_start_team_run_preview", Mode::Async, ErrorForm::AgentCommand, &start_team_run_preview),
        command("phase_seven_stop_team_run_preview", Mode::Async, ErrorForm::AgentCommand, &stop_team_run_preview),
        command("phase_eleven_start_workspace_thread_preview", Mode::Async, ErrorForm::ThreadCommand,
                &start_workspace_thread_preview),
        command("phase_eleven_stop_workspace_thread_preview", Mode::Async, ErrorForm::ThreadCommand,
                &stop_workspace_thread_preview),
    };
}

}  // namespace qm
