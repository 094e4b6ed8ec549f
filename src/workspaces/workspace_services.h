#pragma once
// What the project and workspace commands and the desktop snapshot take from
// the rest of the application: the store and the workspace runtime lock (from
// ApplicationState), the live terminals of workspaces, and the record loaders
// of the subsystems whose lists the snapshot carries.

#include "app_state/application_state.h"
#include "common/command_error.h"
#include "common/result.h"
#include "storage/storage_error.h"
#include "terminals/terminal.h"
#include "workspaces/terminal_profiles.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

// One workspace terminal to start during a tab update.
struct WorkspaceTerminalStart {
    std::string workspace_id;
    std::string tab_id;
    TerminalProfile profile;
    // The canonical workspace folder.
    std::string working_directory;
    // Another terminal of the same kind stands in the workspace's tabs.
    bool other_terminal_of_kind = false;
};

// The live terminals as the workspace commands see them.
class WorkspaceTerminals {
public:
    virtual ~WorkspaceTerminals() = default;

    // Every terminal in registry order; output only for agent runs.
    virtual std::vector<TerminalSnapshot> snapshot_terminals_for_desktop() = 0;
    // Every terminal with its whole output.
    virtual std::vector<TerminalSnapshot> snapshot_all_terminals() = 0;
    // Sorted, distinct workspace keys that have a live terminal.
    virtual std::vector<std::string> running_terminal_workspace_ids() = 0;
    // Sorted workspace keys that the user paused and has not started since.
    virtual std::vector<std::string> paused_workspace_ids() = 0;
    // Saves each terminal's transcript, releases its browser session and
    // removes it; a key without terminals is a no-op.
    virtual void close_workspace_terminals(std::string_view workspace_key) = 0;
    // Starts every terminal of a stored workspace's Terminal tabs; takes the
    // workspace runtime lock itself.
    virtual Result<void, CommandError> start_workspace_terminals(const std::string& workspace_id) = 0;

    // The steps of bringing a running workspace in line with new tabs; the
    // caller holds the workspace runtime lock.
    virtual void discard_terminal(std::string_view terminal_id) = 0;
    virtual void save_terminal_transcript(const TerminalSnapshot& snapshot) = 0;
    virtual void release_terminal_browser_binding(std::string_view terminal_id) = 0;
    // Launches one terminal (binding it to the browser broker when its launch
    // asks for it) and starts it with its session discovery.
    virtual Result<void, CommandError> launch_workspace_terminal(const WorkspaceTerminalStart& start) = 0;
    // The page's measure of the terminals' panes, for those it starts next.
    virtual void remember_pane_sizes(const std::vector<TerminalPaneSize>& sizes) = 0;
    // Gives a running terminal the name the user chose: prompt titles and
    // output titles no longer rename it.
    virtual void rename_terminal(std::string_view terminal_id, const std::string& name) = 0;
};

// The parts of the workspace terminals that live with the terminal registry's
// neighbours: transcripts, the browser broker, and the workspace-terminal
// launch. An empty hook leaves its step out; an empty launch hook makes
// starting a workspace's terminals fail with TERMINAL_OPERATION_FAILED, so
// nothing reports terminals as started that were not.
struct WorkspaceTerminalHooks {
    TranscriptWriter write_transcript;
    BrowserSessionCloser close_browser_session;
    std::function<Result<void, CommandError>(const std::string& workspace_id)> start_workspace_terminals;
    std::function<Result<void, CommandError>(const WorkspaceTerminalStart&)> launch_workspace_terminal;
};

// WorkspaceTerminals over the application's terminal registry.
class RegistryWorkspaceTerminals : public WorkspaceTerminals {
public:
    RegistryWorkspaceTerminals(TerminalRegistry registry, WorkspaceTerminalHooks hooks);

    std::vector<TerminalSnapshot> snapshot_terminals_for_desktop() override;
    std::vector<TerminalSnapshot> snapshot_all_terminals() override;
    std::vector<std::string> running_terminal_workspace_ids() override;
    std::vector<std::string> paused_workspace_ids() override;
    void close_workspace_terminals(std::string_view workspace_key) override;
    Result<void, CommandError> start_workspace_terminals(const std::string& workspace_id) override;
    void discard_terminal(std::string_view terminal_id) override;
    void save_terminal_transcript(const TerminalSnapshot& snapshot) override;
    void release_terminal_browser_binding(std::string_view terminal_id) override;
    Result<void, CommandError> launch_workspace_terminal(const WorkspaceTerminalStart& start) override;
    void remember_pane_sizes(const std::vector<TerminalPaneSize>& sizes) override;
    void rename_terminal(std::string_view terminal_id, const std::string& name) override;

private:
    TranscriptWriter transcript_writer() const;

    TerminalRegistry registry_;
    WorkspaceTerminalHooks hooks_;
};

// The loaders of the snapshot's lists that other subsystems own. Each gives
// its records already in their sent form. An empty loader leaves its list
// empty.
struct SnapshotSources {
    // The agent capability catalogue; a fresh detection when empty.
    std::function<boost::json::array()> agent_capability_catalog;
    // Teams by id, in the given order, under the held store lock.
    std::function<Result<boost::json::array, StorageError>(Connection&, const std::vector<std::string>& ids)>
        load_teams_by_ids;
    // The board of each listed team, in the same order, under the held store
    // lock.
    std::function<Result<boost::json::array, StorageError>(Connection&, const boost::json::array& teams)>
        load_team_boards;
    // One team run by id under the held store lock; none when it is gone.
    std::function<Result<std::optional<boost::json::value>, StorageError>(Connection&, const std::string& id)>
        load_team_run;
};

// The services of the project and workspace commands: the managed state the
// command table hands their handlers.
class WorkspaceServices {
public:
    WorkspaceServices(ApplicationState application, std::shared_ptr<WorkspaceTerminals> terminals,
                      std::shared_ptr<const SnapshotSources> sources = nullptr);

    Database& database() const { return application_.database(); }
    WorkspaceRuntimeLocks& workspace_runtime_locks() const { return application_.workspace_runtime_locks(); }
    WorkspaceTerminals& terminals() const { return *terminals_; }
    const SnapshotSources& snapshot_sources() const { return *sources_; }
    const ApplicationState& application() const { return application_; }

private:
    ApplicationState application_;
    std::shared_ptr<WorkspaceTerminals> terminals_;
    std::shared_ptr<const SnapshotSources> sources_;
};

}  // namespace qm
