#pragma once
// What every thread runtime is given by the application: the data folder,
// the store, the way update events reach the main window, and the optional
// neighbours (the browser broker, the thread's assigned skills).

#include "agent_launch/mcp_launch.h"
#include "agent_launch/skill_files.h"
#include "common/result.h"
#include "threads/thread_events.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Database;

struct ThreadRuntimeServices {
    std::filesystem::path data_directory;
    std::shared_ptr<Database> database;
    // Sends the thread update event; may be called from any runtime thread.
    std::function<void(const WorkspaceThread&, const std::vector<WorkspaceThreadEvent>&)> emit_update;
    // Whether the browser broker runs; unset: it never does.
    std::function<bool()> browser_broker_running;
    // The skills assigned to a thread; unset: none.
    std::function<Result<std::vector<SkillFile>, std::string>(std::string_view thread_id)> assigned_skills;
    // The connector tool servers of the plugins assigned to a thread, for
    // a turn in `root` started by `executable`; unset: none.
    std::function<std::vector<PluginMcpServer>(std::string_view thread_id, const std::string& executable,
                                               const std::string& root)>
        assigned_connectors;
};

}  // namespace qm
