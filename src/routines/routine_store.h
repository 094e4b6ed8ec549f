#pragma once
// Routines and their runs as stored, the background runner switch, and the
// removal of a routine.

#include "common/result.h"
#include "storage/storage_error.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class Database;

struct Routine {
    std::string id;
    std::string name;
    std::string prompt;
    std::string workspace_id;
    std::string agent;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string execution_mode;
    std::optional<std::string> thread_folder_id;
    std::string schedule_kind;
    std::string schedule_value;
    std::string timezone;
    std::string permission_mode;
    std::string overlap_policy;
    std::string catchup_policy;
    bool enabled = true;
    std::optional<std::string> next_fire_at;
    std::optional<std::string> last_fire_at;
    std::int64_t consecutive_failures = 0;
    // From the routine's enabled bindings, oldest first.
    std::vector<std::string> skill_ids;
    std::vector<std::string> plugin_ids;
    std::string created_at;
    std::string updated_at;
};

struct RoutineRun {
    std::string id;
    std::string routine_id;
    std::string scheduled_at;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::string status;
    // "manual" or "schedule".
    std::string trigger_reason;
    std::optional<std::string> task_id;
    std::optional<std::string> terminal_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> error;
    // What the launch recorded; stored text that is not JSON reads as {}.
    boost::json::value snapshot;
    std::string created_at;
};

// Every routine by name without regard to case, with its skill and plugin
// ids. Routines and bindings are read under two separate locks.
Result<std::vector<Routine>, StorageError> load_routines(Database& database);

// The newest 100 runs, of one routine or of all.
Result<std::vector<RoutineRun>, StorageError> load_routine_runs(Database& database,
                                                                const std::optional<std::string>& routine_id);

// True only when `runtime_meta` holds exactly "true"; never fails.
bool read_background_runner_enabled(Database& database);

// Writes the whole routine in one transaction: upserts its row (an existing
// row keeps its `created_at`), marks its selection and replaces its bindings
// by its skill ids, then its plugin ids, in their order. Reads and checks
// nothing.
Result<void, StorageError> write_routine(Database& database, const Routine& routine);

// Deletes the routine's bindings, its selection and the routine (its runs
// follow), in one transaction. An unknown id changes nothing.
Result<void, StorageError> delete_routine(Database& database, const std::string& routine_id);

}  // namespace qm
