#pragma once
// What the phone reads of the desktop snapshot: its home snapshot, one task
// with its runs, and one team run with its plan. All are built from the
// desktop snapshot as a JSON value (the home snapshot's tasks may come from
// a glance at the newest instead), so they are pure and testable on
// fixtures; the handlers that load the snapshot live with the callbacks.

#include "common/result.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {
struct TaskGlance;
}

namespace qm::companion {

// The phone summaries of a workspace's threads (newest first), or a failure.
using ThreadLister = std::function<Result<std::vector<boost::json::value>, std::string>(
    const std::string& workspace_id, const std::string& workspace_name)>;

// How many tasks the home snapshot lists, the newest first.
inline constexpr std::size_t COMPANION_SNAPSHOT_TASKS = 50;

struct SnapshotContext {
    std::string desktop_name;
    std::string generated_at;
    ThreadLister threads;
    // The task runs under way and waiting for input, counted over every task
    // the desktop lists, when the snapshot holds only the newest: else they
    // are counted over the snapshot's tasks.
    std::optional<std::int64_t> active_task_runs;
    std::optional<std::int64_t> task_runs_needing_input;
    // The newest tasks, glanced at, when the snapshot holds no tasks: the
    // reply's tasks then come from them.
    const std::vector<TaskGlance>* task_glances = nullptr;
};

// The name the phone shows for this computer: COMPUTERNAME, else HOSTNAME,
// else "Quillmarrow desktop" (`read` gives a variable's value).
std::string companion_desktop_name(const std::function<std::optional<std::string>(const char*)>& read);

// The home snapshot, or "Workspace threads are unavailable.".
Result<boost::json::value, std::string> companion_snapshot_json(const boost::json::value& snapshot,
                                                                const SnapshotContext& context);

// One task with its runs; none when the snapshot does not carry it.
std::optional<boost::json::value> companion_task_json(const boost::json::value& snapshot, std::string_view task_id);
boost::json::value companion_run_json(const boost::json::value& run, const boost::json::value& snapshot);

// One team run with its plan, members and work items; none when the
// snapshot does not carry it.
std::optional<boost::json::value> companion_team_run_json(const boost::json::value& snapshot, std::string_view run_id);

}  // namespace qm::companion
