#pragma once
// The workspace terminal commands: start every terminal of a workspace, and
// pause them with their transcripts saved. Both answer with the workspace
// runtime reply.

#include "common/command_error.h"
#include "common/result.h"
#include "workspace_terminals/workspace_terminal_services.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qm {

struct WorkspaceRequest {
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(WorkspaceRequest, (), (workspace_id))

struct StartWorkspaceRequest {
    std::string workspace_id;
    // What the page measured for the panes of the terminals it shows.
    std::optional<std::vector<TerminalPaneSize>> terminal_sizes;
};
BOOST_DESCRIBE_STRUCT(StartWorkspaceRequest, (), (workspace_id, terminal_sizes))

Result<boost::json::value, CommandError> start_workspace_command(WorkspaceTerminalServices& services,
                                                                 const StartWorkspaceRequest& request);
Result<boost::json::value, CommandError> pause_workspace(WorkspaceTerminalServices& services,
                                                         const WorkspaceRequest& request);

}  // namespace qm
