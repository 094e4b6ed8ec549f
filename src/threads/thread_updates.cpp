/*
 * Copies a thread and its new events into one described struct, writes that as JSON and, in the
 * second function, sends it through the shell to the window labelled main.
 */
#include "threads/thread_updates.h"

#include "platform/shell/shell_handle.h"

#include <boost/json/value.hpp>

namespace qm {

boost::json::value workspace_thread_update_json(const WorkspaceThread& thread,
                                                const std::vector<WorkspaceThreadEvent>& events)
{
    return record::write(WorkspaceThreadUpdate{thread, events});
}

void emit_workspace_thread_update(shell::ShellHandle& shell, const WorkspaceThread& thread,
                                  const std::vector<WorkspaceThreadEvent>& events)
{
    shell.emit_to("main", WORKSPACE_THREAD_UPDATE_EVENT, workspace_thread_update_json(thread, events));
}

}  // namespace qm
