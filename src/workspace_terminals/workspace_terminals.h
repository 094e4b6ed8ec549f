#pragma once
// The terminals of a workspace brought to life: every terminal profile of its
// Terminal tabs is prepared first (transcript, resume state, skills, tool
// servers), and only when all launches are ready are the running terminals
// replaced by fresh ones. A workspace is paused by saving and closing them.

#include "common/command_error.h"
#include "common/result.h"
#include "terminals/commands.h"
#include "terminals/session_resume.h"
#include "workspace_terminals/transcripts.h"
#include "workspace_terminals/workspace_terminal_services.h"
#include "workspaces/workspace_services.h"
#include "workspaces/workspace_tabs.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::size_t MAX_WORKSPACE_ID_BYTES = 160;
inline constexpr std::string_view BROWSER_BROKER_STATE_FILE = "browser-broker.json";

// How a terminal continues from its stored transcript: resumed, started
// fresh, or started fresh after its agent reported that resuming failed.
TerminalLaunchContext restore_launch_context(const std::optional<TerminalTranscript>& stored,
                                             bool other_terminal_of_kind);

// Another terminal of the profile's kind (with a different id) stands in any
// Terminal tab.
bool tabs_have_other_terminal_of_kind(const std::vector<WorkspaceTab>& tabs, const TerminalProfile& profile);

// Prepares one workspace terminal: nothing is started or stopped.
Result<WorkspaceTerminalLaunch, CommandError> launch_workspace_terminal(WorkspaceTerminalServices& services,
                                                                        const WorkspaceTerminalStart& start);

// Prepares, binds and starts one workspace terminal (a tab update's new
// terminal); the caller holds the workspace runtime lock.
Result<void, CommandError> start_workspace_terminal(WorkspaceTerminalServices& services,
                                                    const WorkspaceTerminalStart& start);

// Starts the stored workspace's terminals afresh under its runtime lock:
// the work of phase_six_start_workspace, and of a new workspace asked to
// start, without building a reply.
Result<void, CommandError> start_workspace_terminals(WorkspaceTerminalServices& services,
                                                     std::string_view workspace_id);

// {event, resources, runningWorkspaceIds, terminals, workspace, workspaces}
// from a fresh desktop snapshot with the workspace requested.
Result<boost::json::value, CommandError> workspace_runtime_response(WorkspaceTerminalServices& services,
                                                                    const std::string& workspace_id);

// The workspace commands' terminal hooks, bound to `services` (which must
// outlive them).
WorkspaceTerminalHooks workspace_terminal_hooks(WorkspaceTerminalServices& services);

}  // namespace qm
