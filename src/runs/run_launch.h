#pragma once
// Starting the agent of one run: its worktree, run files, command line and
// terminal, the running mark, and the monitor that follows the agent to its
// end and finishes the run. A failed launch records its stage and code on
// the run and removes what it created.

#include "runs/run_records.h"
#include "runs/run_services.h"
#include "timeline/timeline_recording.h"
#include "workspaces/workspace.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct AgentLaunchOptions {
    // JPEG bytes placed in the worktree as design context.
    std::optional<std::string> design_context_image;
    std::optional<boost::json::value> output_schema;
    bool resume = false;
    bool read_only = false;
    bool yolo = false;
    bool connector_auto_approval = false;
    // History rows made before the launch, kept only when the agent started:
    // stored just before its started event, so that they come before
    // anything the new turn writes, in time and in sequence.
    std::vector<TimelineRow> history_before_start;
};

enum class LaunchFailureKind : std::uint8_t {
    invalid_request = 0,
    agent_unavailable = 1,
    worktree_failed = 2,
    process_failed = 3,
    storage_failed = 4,
};

// The stage and code a failed launch records on its run.
struct AgentLaunchFailure {
    std::string_view stage;
    std::string_view code;
};

Result<void, LaunchFailureKind> launch_agent_run(const RunServices& services, const AgentTask& task,
                                                 const AgentRun& run, const WorkspaceSummary& workspace,
                                                 const std::string& prompt, const AgentLaunchOptions& options);

// While the application quits (its run monitors have stopped, and a command
// may still be starting runs): ends every run it cut off as the quit ends
// them, in its words, and true; false when it is not quitting.
bool end_runs_cut_off_by_quit(const RunServices& services);

enum class AgentRunWaitError { RunMissing, TimedOut, Storage };

// Waits until the run has finished (completed, failed or cancelled), woken
// by the run monitors rather than by polling the store.
Result<AgentRun, AgentRunWaitError> wait_for_agent_run(
    const RunServices& services, const std::string& run_id,
    std::chrono::steady_clock::duration limit = std::chrono::hours(1));

}  // namespace qm
