/*
 * Ties the thread commands to the application: snapshot replies come from the workspaces, and
 * updates go out through a hook. The hooks are plain function members, of which the constructor
 * sets only resolve_agent_executable; the others stay empty until assigned.
 */
#include "threads/thread_services.h"

#include "agents/agent_detection.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "threads/thread_updates.h"

namespace qm {

ThreadServices::ThreadServices(ApplicationState application, std::shared_ptr<const WorkspaceServices> workspaces)
    : resolve_agent_executable(detected_agent_executable), application_(std::move(application)),
      workspaces_(std::move(workspaces))
{
}

Result<boost::json::value, CommandError> ThreadServices::snapshot_reply(const std::string& workspace_id,
                                                                        DocumentForm form) const
{
    return agent_command_snapshot_reply(*workspaces_, workspace_id, form);
}

void ThreadServices::emit_update(const WorkspaceThread& thread, const std::vector<WorkspaceThreadEvent>& events) const
{
    // An empty hook drops the update, and testing it first avoids building JSON that nobody
    // receives.
    if (emit_to_main)
        emit_to_main(WORKSPACE_THREAD_UPDATE_EVENT, workspace_thread_update_json(thread, events));
}

std::optional<std::string> detected_agent_executable(AgentKind agent)
{
    for (auto& detected : detect_agent_clis())
        if (detected.kind == agent)
            return detected.executable_path;
    return std::nullopt;
}

}  // namespace qm
