/*
 * Ties three command names to their handlers, all asynchronous and all with the agent command
 * error form; the account action is also wrapped by answers_snapshot, since its handler returns
 * snapshot text.
 */
#include "agent_commands/agent_command_rows.h"

#include "agent_commands/agent_commands.h"
#include "commands/command_row.h"
#include "workspaces/workspace_services.h"

namespace qm {

std::vector<app::CommandRow> agent_command_rows()
{
    using namespace app;
    return {
        command("phase_seven_diagnose_agents", Mode::Async, ErrorForm::AgentCommand, &diagnose_agents),
        command("phase_seven_list_agent_models", Mode::Async, ErrorForm::AgentCommand, &list_agent_models),
        answers_snapshot(command("phase_seven_start_agent_account_action", Mode::Async, ErrorForm::AgentCommand,
                                 &start_agent_account_action)),
    };
}

}  // namespace qm
