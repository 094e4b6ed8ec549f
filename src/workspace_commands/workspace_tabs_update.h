#pragma once
// Replacing a workspace's tabs (and its pane layout) with the complete set
// the user interface sends, and bringing a running workspace's terminals in
// line with its Terminal tabs.

#include "common/command_error.h"
#include "common/json/shaped_json.h"
#include "common/result.h"
#include "workspaces/workspace.h"
#include "workspaces/workspace_json.h"
#include "workspaces/workspace_services.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qm {

// A tab of the request kept as its JSON value: the body reads it as a
// WorkspaceTab, so that a tab that does not read is refused as the
// command's own invalid request rather than by the argument reader.
using RequestedTab = ShapedJson<WorkspaceTab>;
namespace record {
template <>
Result<RequestedTab, Error> read<RequestedTab>(const boost::json::value& value);
}  // namespace record

struct UpdateWorkspaceTabsRequest {
    std::string workspace_id;
    std::vector<RequestedTab> tabs;
    std::string active_tab_id;
    std::optional<boost::json::value> pane_layout;
    // What the page measured for the panes of the terminals it shows: a
    // terminal this update starts begins at its pane's size.
    std::optional<std::vector<TerminalPaneSize>> terminal_sizes;
};
BOOST_DESCRIBE_STRUCT(UpdateWorkspaceTabsRequest, (), (workspace_id, tabs, active_tab_id, pane_layout, terminal_sizes))

// The request once its tabs and layout have been read.
struct WorkspaceTabsUpdate {
    std::string workspace_id;
    std::vector<WorkspaceTab> tabs;
    std::string active_tab_id;
    std::optional<WorkspacePaneLayout> pane_layout;
};

// Reads the tabs and the layout; INVALID_ARGUMENT when either does not read.
Result<WorkspaceTabsUpdate, CommandError> read_workspace_tabs_update(const UpdateWorkspaceTabsRequest& request);

// Every rule the new tab set must keep before anything is stored: 1 to 24
// tabs with distinct UUID ids, each tab's own rules (terminals, grid sizes,
// web addresses, relative paths, result references), the active tab among
// them, and a valid layout. A terminal's `profileId` must name a built-in
// profile and its model and effort must not read as options: they reach the
// agent program's command line.
bool valid_workspace_tabs_update(const WorkspaceTabsUpdate& update);

// Stores the new tabs and, for a workspace with live terminals, discards,
// restarts and starts terminals to match; a failed reconciliation puts the
// previous tabs back. Answers with the workspace runtime reply.
Result<boost::json::value, CommandError> update_workspace_tabs(const WorkspaceServices& services,
                                                               const UpdateWorkspaceTabsRequest& request);

// Brings the running terminals of the workspace in line with its Terminal
// tabs; nothing when it had no live terminals.
Result<void, CommandError> reconcile_workspace_terminals(const WorkspaceServices& services,
                                                         const WorkspaceSummary& summary, bool had_live_terminals);

// {event, resources, runningWorkspaceIds, terminals, workspace, workspaces}
// from a fresh snapshot with the workspace in front.
Result<boost::json::value, CommandError> workspace_runtime_response(const WorkspaceServices& services,
                                                                    const std::string& workspace_id);

}  // namespace qm
