#pragma once
// The event that tells the main window about a thread change made outside a
// command reply: the thread as stored now and the events just recorded.

#include "threads/thread_events.h"

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include <vector>

namespace qm {

namespace shell {
class ShellHandle;
}

inline constexpr const char* WORKSPACE_THREAD_UPDATE_EVENT = "quillmarrow://workspace-thread-update";

// The update event's payload.
struct WorkspaceThreadUpdate {
    WorkspaceThread thread;
    std::vector<WorkspaceThreadEvent> events;
};
BOOST_DESCRIBE_STRUCT(WorkspaceThreadUpdate, (), (thread, events))

boost::json::value workspace_thread_update_json(const WorkspaceThread& thread,
                                                const std::vector<WorkspaceThreadEvent>& events);

// Sends the update to the window labelled "main"; delivery failures are not
// reported.
void emit_workspace_thread_update(shell::ShellHandle& shell, const WorkspaceThread& thread,
                                  const std::vector<WorkspaceThreadEvent>& events);

}  // namespace qm
