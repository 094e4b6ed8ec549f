#pragma once
// Routines and their runs as stored, the background runner switch, and the
// removal of a routine.

#include "common/result.h"
#include "common/time.h"
#include "routines/routine_settings.h"
#include "storage/storage_error.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

// The members' order on the wire is the one described below, the settings'
// among the routine's own.
struct Routine : RoutineSettings {
    std::string id;
    std::string agent;
    std::optional<std::string> next_fire_at;
    std::optional<std::string> last_fire_at;
    std::int64_t consecutive_failures = 0;
    std::string created_at;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(Routine, (),
                      (id, name, prompt, workspace_id, agent, model, effort, execution_mode, thread_folder_id,
                       schedule_kind, schedule_value, timezone, permission_mode, overlap_policy, catchup_policy,
                       enabled, next_fire_at, last_fire_at, consecutive_failures, skill_ids, plugin_ids, created_at,
                       updated_at))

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
BOOST_DESCRIBE_STRUCT(RoutineRun, (),
                      (id, routine_id, scheduled_at, started_at, finished_at, status, trigger_reason, task_id,
                       terminal_id, thread_id, error, snapshot, created_at))

// Every routine by name without regard to case, with its skill and plugin
// ids. Routines and bindings are read under two separate locks.
Result<std::vector<Routine>, StorageError> load_routines(Database& database);

// The stored routine with its skill and plugin ids, or none.
Result<std::optional<Routine>, StorageError> load_routine(Database& database, const std::string& routine_id);

// The fire times of the enabled routines that have one, by name without
// regard to case: what a runner pass looks at to find the due routines.
struct RoutineFireTime {
    std::string id;
    std::string next_fire_at;
};
Result<std::vector<RoutineFireTime>, StorageError> load_routine_fire_times(Database& database);

// The newest 100 runs, of one routine or of all.
Result<std::vector<RoutineRun>, StorageError> load_routine_runs(Database& database,
                                                                const std::optional<std::string>& routine_id);

// Every run in flight ("starting", "running", "needs-review"), of every
// routine, newest first: at most one per routine.
Result<std::vector<RoutineRun>, StorageError> load_in_flight_routine_runs(Database& database);

// Whether the status is one of the three in-flight statuses.
bool is_in_flight_routine_status(std::string_view status);

// Inserts the run with its snapshot as compact JSON; false when the row was
// not inserted because the routine has a run in flight already.
Result<bool, StorageError> insert_routine_run(Database& database, const RoutineRun& run);

// Moves a run that is still in flight to another in-flight status with its
// task (or thread) id and error; false when no in-flight run has the id.
Result<bool, StorageError> update_routine_run_task(Database& database, const std::string& run_id,
                                                   const std::string& status, const std::optional<std::string>& task_id,
                                                   const std::optional<std::string>& error);
// Names the new task of a run still in flight, which stays "starting"; on
// a connection the caller holds, inside the transaction that stores the
// task. False when no in-flight run has the id.
Result<bool, StorageError> link_routine_run_task(Connection& connection, const std::string& run_id,
                                                 const std::string& task_id);
Result<bool, StorageError> update_routine_run_thread(Database& database, const std::string& run_id,
                                                     const std::string& status,
                                                     const std::optional<std::string>& thread_id,
                                                     const std::optional<std::string>& error);

inline constexpr std::int64_t ROUTINE_FAILURES_TO_DISABLE = 3;

// Ends a run that is still in flight with "completed", "failed" or
// "cancelled" and, in the same transaction, counts the result on its
// routine: completed resets the failure count; failed and cancelled add one,
// and the third in a row disables the routine and clears its fire time.
// Only the routine's failure count, `enabled`, `next_fire_at` and
// `updated_at` change. False (nothing counted) when the run had already
// ended or is gone, so a result is counted once, however often it is seen.
Result<bool, StorageError> finish_routine_run(Database& database, const std::string& run_id, const std::string& status,
                                              const std::optional<std::string>& error, const std::string& now);

// After a due fire was handled at `now`: the routine's `last_fire_at`
// becomes now and its `next_fire_at` the schedule's next fire from now (none
// when disabled or when the stored schedule has no next fire, which returns
// the schedule's message). Reads the routine's current row and touches only
// those columns and `updated_at`, in one transaction; a routine removed
// meanwhile is not written back (none).
struct Rescheduled {
    std::optional<std::string> next_fire_at;
    // Why an enabled routine was left without a fire time.
    std::optional<std::string> schedule_error;
};
Result<std::optional<Rescheduled>, StorageError> reschedule_routine(Database& database, const std::string& routine_id,
                                                                    SystemTime now);

// Deletes every finished run that has at least `keep` newer runs of its
// routine, whatever their status (equal times: later insertion is newer).
// Only routines with more than `keep` runs are looked at run by run.
Result<void, StorageError> trim_routine_runs(Database& database, std::int64_t keep);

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

// Routines that started their threads in the folder start them outside any
// folder from now on (the caller's transaction, before the folder goes).
Result<void, StorageError> clear_routine_thread_folder(Connection& connection, std::string_view folder_id);

}  // namespace qm
