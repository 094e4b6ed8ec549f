#pragma once
// The task lifecycle batch: the newest tasks with every agent run they
// started, each run's newest output chunks and canonical events and its
// verification with the checks, loaded in at most six statements under one
// holding of the store lock.
//
// The records are in run_records/run_record.h.

#include "common/result.h"
#include "run_records/run_record.h"
#include "storage/storage_error.h"

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

inline constexpr int LIFECYCLE_TASK_LIMIT = 500;
inline constexpr int LIFECYCLE_OUTPUT_PER_RUN = 300;
inline constexpr int LIFECYCLE_EVENTS_PER_RUN = 500;

// The 500 newest tasks by `created_at`, newest first, each with its runs in
// rowid order; each run with its newest 300 output chunks and 500 events in
// ascending sequence and its verification. Holds the store lock throughout.
// Any unreadable row fails the whole batch.
Result<std::vector<AgentTask>, StorageError> load_task_lifecycle_batch(Database& database);
// The same on a connection whose lock the caller holds.
Result<std::vector<AgentTask>, StorageError> load_task_lifecycle_batch(Connection& connection);
// The same, loading output, events and verification only for the runs for
// which `needs_detail` answers true (all runs when it is empty); the others
// come with none.
Result<std::vector<AgentTask>, StorageError> load_task_lifecycle_batch(
    Connection& connection, const std::function<bool(const AgentRun&)>& needs_detail);
// The one task of the batch with this id, loaded as the batch loads it, on a
// connection whose lock the caller holds; none when the batch would not hold
// it (no such task, or not among the 500 newest). Reads only that task's rows.
Result<std::optional<AgentTask>, StorageError> load_task_in_lifecycle_batch(Connection& connection,
                                                                            std::string_view task_id);

}  // namespace qm
