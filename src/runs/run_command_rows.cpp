/*
 * Builds the table that ties each task and agent run command name to the function that carries it
 * out. Ten handlers come from the run commands and create_task_command handles creation. Every row
 * runs in Mode::Async, reports failures in the AgentCommand form and is wrapped in
 * answers_snapshot.
 */
#include "runs/run_command_rows.h"

#include "commands/command_row.h"
#include "runs/run_commands.h"
#include "runs/task_creation.h"

namespace qm {

std::vector<app::CommandRow> run_command_rows()
{
    using namespace app;
    // The handlers take different request types, such as TaskIdRequest and RunIdRequest, so a row
    // is built from the handler's own pointer. The name is plain text that nothing here checks
    // against the handler, so change the two together.
    return {
        answers_snapshot(command("phase_seven_refresh_agents", Mode::Async, ErrorForm::AgentCommand, &refresh_agents)),
        answers_snapshot(
            command("phase_seven_create_task", Mode::Async, ErrorForm::AgentCommand, &create_task_command)),
        answers_snapshot(command("phase_seven_cancel_task", Mode::Async, ErrorForm::AgentCommand, &cancel_task)),
        answers_snapshot(command("phase_seven_remove_task", Mode::Async, ErrorForm::AgentCommand, &remove_task)),
        answers_snapshot(
            command("phase_seven_reply_agent_run", Mode::Async, ErrorForm::AgentCommand, &reply_agent_run)),
        answers_snapshot(
            command("phase_seven_retry_agent_run", Mode::Async, ErrorForm::AgentCommand, &retry_agent_run)),
        answers_snapshot(
            command("phase_seven_hibernate_agent_run", Mode::Async, ErrorForm::AgentCommand, &hibernate_agent_run)),
        answers_snapshot(
            command("phase_seven_resume_agent_run", Mode::Async, ErrorForm::AgentCommand, &resume_agent_run)),
        answers_snapshot(
            command("phase_seven_cleanup_agent_run", Mode::Async, ErrorForm::AgentCommand, &cleanup_agent_run)),
        answers_snapshot(
            command("phase_seven_remove_agent_run", Mode::Async, ErrorForm::AgentCommand, &remove_agent_run)),
        answers_snapshot(command("phase_seven_update_agent_run_attention", Mode::Async, ErrorForm::AgentCommand,
                                 &update_agent_run_attention)),
    };
}

}  // namespace qm
