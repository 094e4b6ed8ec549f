#pragma once
// What the thread commands take from the application: the store, the data
// directory, the terminal registry (for a thread's preview terminals), the
// workspaces (for the snapshot replies), the runtimes' dispatcher, the
// update event and the agent executables.

#include "agents/agent_kind.h"
#include "app_state/application_state.h"
#include "common/command_error.h"
#include "common/document_form.h"
#include "common/result.h"
#include "threads/thread_dispatch.h"
#include "threads/thread_events.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class WorkspaceServices;

class ThreadServices {
public:
    ThreadServices(ApplicationState application, std::shared_ptr<const WorkspaceServices> workspaces);

    Database& database() const { return application_.database(); }
    const std::filesystem::path& data_directory() const { return application_.data_directory(); }
    TerminalRegistry& terminals() const { return application_.terminal_registry(); }
    const ApplicationState& application() const { return application_; }

    // The desktop snapshot with the agent catalogue, for the workspace.
    Result<boost::json::value, CommandError> snapshot_reply(const std::string& workspace_id, DocumentForm form) const;

    // The runtimes' dispatcher, or none while no runtimes are registered.
    std::shared_ptr<ThreadTurnDispatcher> dispatcher() const { return find_dispatcher ? find_dispatcher() : nullptr; }

    // Sends the thread update event to the main window; nothing without a shell.
    void emit_update(const WorkspaceThread& thread, const std::vector<WorkspaceThreadEvent>& events) const;

    std::function<std::shared_ptr<ThreadTurnDispatcher>()> find_dispatcher;
    std::function<void(std::string_view event, boost::json::value payload)> emit_to_main;
    // The path of the agent's executable as detected on PATH; none when the
    // agent is not installed.
    std::function<std::optional<std::string>(AgentKind)> resolve_agent_executable;

private:
    ApplicationState application_;
    std::shared_ptr<const WorkspaceServices> workspaces_;
};

// The executable of the agent among the detected agent programs.
std::optional<std::string> detected_agent_executable(AgentKind agent);

}  // namespace qm
