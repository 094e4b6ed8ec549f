#include "run_review/review_command_rows.h"

#include "commands/command_row.h"
#include "desktop_snapshot/snapshot_document.h"
#include "run_review/review_commands.h"
#include "run_review/run_directory_listing.h"

namespace qm {

std::vector<app::CommandRow> run_review_command_rows()
{
    using namespace app;
    return {
        answers_snapshot(command("phase_seven_repair_agent_run", Mode::Async, ErrorForm::AgentCommand,
                                 &phase_seven_repair_agent_run)),
        command("phase_seven_review_agent_run", Mode::Async, ErrorForm::AgentCommand, &phase_seven_review_agent_run),
        command("phase_seven_apply_agent_run", Mode::Async, ErrorForm::AgentCommand, &phase_seven_apply_agent_run),
        command("phase_seven_get_agent_run_diff", Mode::Async, ErrorForm::AgentCommand,
                &phase_seven_get_agent_run_diff),
        command("phase_seven_get_agent_run_file", Mode::Async, ErrorForm::AgentCommand,
                &phase_seven_get_agent_run_file),
        command("phase_ten_list_team_run_directory", Mode::Async, ErrorForm::FileCommand,
                &phase_ten_list_team_run_directory),
        command("phase_ten_list_agent_run_directory", Mode::Async, ErrorForm::FileCommand,
                &phase_ten_list_agent_run_directory),
    };
}

}  // namespace qm
