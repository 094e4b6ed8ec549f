#pragma once
// The one rule that derives a task's status from the statuses of its runs,
// followed wherever a task's status is derived: after a run changes
// (`refresh_task_status`) and at start-up for the tasks that an earlier run
// of the application left queued or running.

#include "run_records/run_record.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

// The first that holds: "running" when any run is queued, preparing or
// running; "hibernated" when any is hibernated; "completed" when every run
// is completed; "cancelled" when every run is cancelled; otherwise "failed"
// (a status text outside the vocabulary is neither completed nor
// cancelled). A task the user cancelled stays cancelled once its runs have
// ended in a mix. None when the task has no runs: there is nothing to
// derive from, and the task keeps the status it has.
std::optional<TaskStatus> roll_up_task_status(const std::vector<std::string>& run_statuses, bool task_cancelled);

// Reads the task's runs, derives its status by the rule and writes it with
// `now` (also when it did not change); none, and nothing written, for a task
// without runs. The caller holds the store lock.
Result<std::optional<TaskStatus>, StorageError> roll_up_stored_task_status(Connection& connection,
                                                                           std::string_view task_id,
                                                                           std::string_view now);

// At start-up, once the runs that were cut off have failed: every task left
// queued or running takes the status the rule gives it. A task the rule
// leaves alone, having no run at all, was cut off before its first run was
// stored, and nothing will store one now: it fails. In one transaction
// under the store lock; `now` is the start time.
Result<void, StorageError> recover_interrupted_tasks(Database& database, std::string_view now);

}  // namespace qm
