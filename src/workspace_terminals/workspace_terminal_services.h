#pragma once
// What the workspace terminals, their transcripts and the agent session
// discovery need of the application, on top of what the terminal commands
// need. The application implements the accessors; the behaviours that the
// terminal commands call back into (transcripts, discovery, locating and
// launching a workspace terminal, the agent-aware command resolver) are
// implemented here once.

#include "agent_launch/mcp_launch.h"
#include "app_state/application_state.h"
#include "common/command_error.h"
#include "common/result.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "storage/storage_error.h"
#include "terminals/commands.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Database;

struct AssignedSkill {
    std::string slug;
    // The current SKILL.md text.
    std::string text;
    bool enabled = true;
    // The stored name and description.
    std::string name;
    std::string description;
};

class WorkspaceTerminalServices : public TerminalServices {
public:
    // ---- provided by the application ----
    // Shared, so that discovery threads may outlive the command that started
    // them.
    virtual std::shared_ptr<Database> shared_database() = 0;
    virtual std::filesystem::path data_directory() = 0;
    // A fresh desktop snapshot with `workspace_id` requested, without its
    // tasks: the workspace runtime reply does not show them.
    virtual Result<DesktopSnapshot, CommandError> load_runtime_snapshot_for(const std::string& workspace_id) = 0;
    virtual bool browser_broker_available() = 0;
    // The skills assigned to a terminal, and the tool servers of the
    // connectors assigned to it for an agent started by `executable` in
    // `root`; none here.
    virtual Result<std::vector<AssignedSkill>, StorageError> load_assigned_skills(std::string_view terminal_id);
    virtual Result<std::vector<PluginMcpServer>, StorageError> load_assigned_plugins(std::string_view terminal_id,
                                                                                     const std::string& executable,
                                                                                     const std::string& root);
    // The running executable, which agents start as their browser tool server.
    virtual std::optional<std::string> current_executable();

    // ---- implemented by the workspace terminals ----
    void write_terminal_transcript(const TerminalSnapshot& snapshot) override;
    Result<WorkspaceLaunchBuilder, CommandError> locate_workspace_terminal(const TerminalSnapshot& snapshot) override;
    Result<TerminalSnapshot, CommandError> start_terminal_with_session_discovery(
        const TerminalLaunchRequest& request) override;
    Result<ProfileCommand, int> resolve_profile_command(const ProfileCommandRequest& request) override;
};

// The services over the application's own state. Desktop snapshots come from
// the workspace services, which are attached once built (they take their
// terminal hooks from these services). While the application's browser
// broker runs, agent terminals get the browser tools and a bound session,
// and the connectors and skills the user assigned to the terminal.
class ApplicationTerminalServices : public WorkspaceTerminalServices {
public:
    explicit ApplicationTerminalServices(ApplicationState state);
    void attach_workspace_services(std::shared_ptr<const WorkspaceServices> workspaces);

    TerminalRegistry& terminal_registry() override;
    std::shared_ptr<void> lock_workspace_runtime(std::string_view workspace_key) override;
    Result<boost::json::value, CommandError> load_desktop_snapshot(DocumentForm form) override;
    void close_browser_session(std::string_view terminal_id) override;
    bool bind_terminal_to_browser_broker(std::string_view terminal_id, const std::string& workspace_path) override;
    std::shared_ptr<Database> shared_database() override;
    std::filesystem::path data_directory() override;
    Result<DesktopSnapshot, CommandError> load_runtime_snapshot_for(const std::string& workspace_id) override;
    bool browser_broker_available() override;
    Result<std::vector<AssignedSkill>, StorageError> load_assigned_skills(std::string_view terminal_id) override;
    Result<std::vector<PluginMcpServer>, StorageError> load_assigned_plugins(std::string_view terminal_id,
                                                                             const std::string& executable,
                                                                             const std::string& root) override;

    const ApplicationState& state() const { return state_; }

private:
    ApplicationState state_;
    std::shared_ptr<const WorkspaceServices> workspaces_;
};

}  // namespace qm
