/*
 * Forwards workspace start and pause requests to the terminal functions, passing on only the
 * workspace id and returning their result or error unchanged; no check of the id is made here.
 */
#include "terminals/workspace/workspace_terminal_commands.h"

#include "terminals/workspace/workspace_terminals.h"

namespace qm {

Result<boost::json::value, CommandError> phase_six_start_workspace(WorkspaceTerminalServices& services,
                                                                   const WorkspaceRequest& request)
{
    return start_workspace_terminals(services, request.workspace_id);
}

Result<boost::json::value, CommandError> phase_six_pause_workspace(WorkspaceTerminalServices& services,
                                                                   const WorkspaceRequest& request)
{
    return pause_workspace_terminals(services, request.workspace_id);
}

}  // namespace qm
