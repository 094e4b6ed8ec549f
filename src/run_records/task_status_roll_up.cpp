/*
 * Derives a task's status from the stored status texts of its runs and writes it back. The rule
 * itself touches no storage; a second function feeds it from the connection and stores the answer,
 * and start-up recovery applies that to each task still queued or running. Only recovery takes the
 * lock and opens a transaction, so the stored roll-up can run inside a caller's own.
 */
#include "run_records/task_status_roll_up.h"

#include "run_records/agent_run_store.h"
#include "run_records/task_store.h"
#include "storage/database.h"

#include <algorithm>

namespace qm {

std::optional<TaskStatus> roll_up_task_status(const std::vector<std::string>& run_statuses, bool task_cancelled)
{
    // `all_of` is true for an empty list, so without this a task with no runs would come out as
    // completed.
    if (run_statuses.empty())
        return std::nullopt;
    auto any = [&](std::initializer_list<std::string_view> wanted) {
        return std::any_of(run_statuses.begin(), run_statuses.end(), [&](const std::string& status) {
            return std::find(wanted.begin(), wanted.end(), status) != wanted.end();
        });
    };
    auto all = [&](std::string_view wanted) {
        return std::all_of(run_statuses.begin(), run_statuses.end(),
                           [&](const std::string& status) { return status == wanted; });
    };
    // Unfinished runs are tested first, so "failed" with "running" gives running.
    if (any({"queued", "preparing", "running"}))
        return TaskStatus::running;
    if (any({"hibernated"}))
        return TaskStatus::hibernated;
    if (all("completed"))
        return TaskStatus::completed;
    if (all("cancelled"))
        return TaskStatus::cancelled;
    // Reached by mixes such as "completed" with "cancelled": cancelled if the task was, otherwise
    // failed.
    return task_cancelled ? TaskStatus::cancelled : TaskStatus::failed;
}

Result<std::optional<TaskStatus>, StorageError> roll_up_stored_task_status(Connection& connection,
                                                                           std::string_view task_id,
                                                                           std::string_view now)
{
    auto runs = TRY(task_agent_run_statuses(connection, std::string(task_id)));
    if (runs.empty())
        return std::optional<TaskStatus>();
    // Read before the write below replaces it. A missing task row compares unequal and counts as
    // not cancelled.
    bool cancelled = TRY(stored_task_status(connection, task_id)) == "cancelled";
    auto status = *roll_up_task_status(runs, cancelled);
    TRY(write_task_status(connection, task_id, status, now));
    return std::optional<TaskStatus>(status);
}

Result<void, StorageError> recover_interrupted_tasks(Database& database, std::string_view now)
{
    auto guard = TRY(lock_storage(database));
    return with_transaction(*guard, [&](Connection& transaction) -> Result<void, StorageError> {
        // The ids are collected before any update, because the updates change the very column the
        // query filters on.
        std::vector<std::string> interrupted;
        {
            auto tasks = TRY(transaction.prepare("SELECT id FROM tasks WHERE status IN ('queued', 'running')"));
            while (TRY(tasks.step()))
                interrupted.push_back(TRY(tasks.text(0)));
        }
        // No status back means the task has no runs, so the failure is written here.
        for (const auto& task_id : interrupted)
            if (!TRY(roll_up_stored_task_status(transaction, task_id, now)))
                TRY(write_task_status(transaction, task_id, TaskStatus::failed, now));
        return {};
    });
}

}  // namespace qm
