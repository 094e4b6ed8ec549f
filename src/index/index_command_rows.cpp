/*
 * Builds the table that ties each repository index command name to its handler; the rows all use
 * async mode and the string error form.
 */
#include "index/index_command_rows.h"

#include "commands/command_row.h"
#include "index/index_commands.h"
#include "index/repository_index.h"

namespace qm {

std::vector<app::CommandRow> index_command_rows()
{
    using namespace app;
    // The text is the name a command is looked up by, so it must stay in step with its callers.
    return {
        command("phase_five_start_workspace_index", Mode::Async, ErrorForm::String, &start_workspace_index),
        command("phase_five_poll_workspace_index", Mode::Async, ErrorForm::String, &poll_workspace_index),
        command("phase_five_query_workspace_index", Mode::Async, ErrorForm::String, &query_workspace_index_command),
        command("phase_five_invalidate_workspace_index", Mode::Async, ErrorForm::String, &invalidate_workspace_index),
        command("phase_five_stop_workspace_index", Mode::Async, ErrorForm::String, &stop_workspace_index),
    };
}

}  // namespace qm
