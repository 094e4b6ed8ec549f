#pragma once
// Runs one wave of a team run: each work item's agent run on a thread of its
// own, at most N at a time, each waited for up to an hour; one result per job
// once all have ended. The pool never touches the team run itself.

#include "common/result.h"
#include "process/process.h"
#include "run_records/lifecycle_batch.h"
#include "workspaces/workspace.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class RunServices;

struct WorkerJob {
    AgentTask task;
    AgentRun run;
    std::string prompt;
    std::string work_item_id;
};

struct WorkerResult {
    enum class Kind { finished, failed, cancelled, not_started };
    Kind kind = Kind::failed;
    // The agent run as last loaded, for a finished job.
    std::optional<AgentRun> run;
};

struct WorkerPoolFailure {
    enum class Kind { invalid_worker_count, duplicate_job, spawn_failed };
    Kind kind = Kind::invalid_worker_count;
    std::string detail;
};

inline constexpr std::chrono::hours WORKER_WAIT_LIMIT{1};

// Results keyed by work item id, in ascending byte order.
Result<std::map<std::string, WorkerResult>, WorkerPoolFailure> run_worker_pool(
    std::vector<WorkerJob> jobs, std::int64_t worker_count, const CancelFlag& cancel, const RunServices& services,
    const WorkspaceSummary& workspace, std::chrono::steady_clock::duration wait_limit = WORKER_WAIT_LIMIT);

// One worker: launch, wait, report.
WorkerResult run_worker_job(const WorkerJob& job, const CancelFlag& cancel, const RunServices& services,
                            const WorkspaceSummary& workspace, std::chrono::steady_clock::duration wait_limit);

}  // namespace qm
