/*
 * Backs the workspace terminals' needs, mostly by passing calls on to the application state it
 * holds. Desktop snapshots come from the workspace services instead, which are attached after
 * construction; until then both snapshot loads fail with TERMINAL_OPERATION_FAILED. The browser
 * hooks are inert: closing a session does nothing, and binding and availability both report false.
 */
#include "terminals/workspace/workspace_terminal_services.h"

#include "common/command_error.h"

namespace qm {

ApplicationTerminalServices::ApplicationTerminalServices(ApplicationState state) : state_(std::move(state)) {}

void ApplicationTerminalServices::attach_workspace_services(std::shared_ptr<const WorkspaceServices> workspaces)
{
    workspaces_ = std::move(workspaces);
}

TerminalRegistry& ApplicationTerminalServices::terminal_registry() { return state_.terminal_registry(); }

// Waits for the workspace's lock. The caller must keep the returned handle while its work runs,
// since releasing the last copy unlocks.
std::shared_ptr<void> ApplicationTerminalServices::lock_workspace_runtime(std::string_view workspace_key)
{
    return state_.workspace_runtime_locks().lock(workspace_key);
}

Result<boost::json::value, CommandError> ApplicationTerminalServices::load_desktop_snapshot()
{
    if (!workspaces_)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    return desktop_snapshot_document(TRY(qm::load_desktop_snapshot(*workspaces_, std::nullopt)));
}

void ApplicationTerminalServices::close_browser_session(std::string_view) {}

bool ApplicationTerminalServices::bind_terminal_to_browser_broker(std::string_view, const std::string&)
{
    return false;
}

std::shared_ptr<Database> ApplicationTerminalServices::shared_database() { return state_.shared_database(); }

std::filesystem::path ApplicationTerminalServices::data_directory() { return state_.data_directory(); }

Result<DesktopSnapshot, CommandError> ApplicationTerminalServices::load_desktop_snapshot_for(
    const std::string& workspace_id)
{
    if (!workspaces_)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    return qm::load_desktop_snapshot(*workspaces_, workspace_id);
}

bool ApplicationTerminalServices::browser_broker_available() { return false; }

}  // namespace qm
