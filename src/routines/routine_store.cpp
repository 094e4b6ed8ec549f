/*
 * Keeps routines and their runs in SQL tables and turns rows into records and back. Public
 * functions that take a Database lock it themselves, while those that take a Connection work
 * inside what the caller has already opened. A run can be changed only while its status is in
 * flight, so the first final status stands and its effect on the routine's failure count is
 * applied once. Changes that touch several rows or tables, such as ending a run or saving a
 * routine with its bindings, share one transaction.
 */
#include "routines/routine_store.h"

#include "capabilities/capability_store.h"
#include "common/json/json_text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "routines/schedule_fire.h"
#include "skills/skill_store.h"
#include "storage/database.h"
#include "storage/runtime_meta.h"
#include "storage/statement_rows.h"

#include <boost/json.hpp>

#include <chrono>
#include <unordered_map>

namespace qm {

namespace {

// read_run takes these columns by position, so a change in their order has to be made there too.
// The text ends in a space because callers append their WHERE or ORDER BY directly.
constexpr const char* RUN_COLUMNS =
    "SELECT id, routine_id, scheduled_at, started_at, finished_at, status, trigger_reason, task_id, terminal_id, "
    "thread_id, error, snapshot_json, created_at FROM routine_runs ";

// Tied by position to read_routine, in the same way.
constexpr const char* ROUTINE_COLUMNS =
    "SELECT id, name, prompt, workspace_id, agent, model, effort, execution_mode, thread_folder_id, schedule_kind, "
    "schedule_value, timezone, permission_mode, overlap_policy, catchup_policy, enabled, next_fire_at, last_fire_at, "
    "consecutive_failures, created_at, updated_at FROM routines ";

// Fills what the routines table holds. The skill and plugin ids live in the capability bindings
// and stay empty here; load_routines and load_routine add them. The first column that cannot be
// read ends the whole routine with its error.
Result<Routine, StorageError> read_routine(const Statement& rows)
{
    Routine routine;
    routine.id = TRY(rows.text(0));
    routine.name = TRY(rows.text(1));
    routine.prompt = TRY(rows.text(2));
    routine.workspace_id = TRY(rows.text(3));
    routine.agent = TRY(rows.text(4));
    routine.model = TRY(rows.optional_text(5));
    routine.effort = TRY(rows.optional_text(6));
    routine.execution_mode = TRY(rows.text(7));
    routine.thread_folder_id = TRY(rows.optional_text(8));
    routine.schedule_kind = TRY(rows.text(9));
    routine.schedule_value = TRY(rows.text(10));
    routine.timezone = TRY(rows.text(11));
    routine.permission_mode = TRY(rows.text(12));
    routine.overlap_policy = TRY(rows.text(13));
    routine.catchup_policy = TRY(rows.text(14));
    routine.enabled = TRY(rows.int64(15)) != 0;
    routine.next_fire_at = TRY(rows.optional_text(16));
    routine.last_fire_at = TRY(rows.optional_text(17));
    routine.consecutive_failures = TRY(rows.int64(18));
    routine.created_at = TRY(rows.text(19));
    routine.updated_at = TRY(rows.text(20));
    return routine;
}

// The same three statuses are spelled out in is_in_flight_routine_status and in the DELETE of
// trim_routine_runs. A new status in flight has to be added in all three places, or such runs
// would be trimmed or no longer followed.
constexpr const char* IN_FLIGHT = "('starting', 'running', 'needs-review')";

std::string now_text(SystemTime now) { return format_rfc3339(now, FractionDigits::AsNeeded, UtcSuffix::Offset); }

Result<RoutineRun, StorageError> read_run(const Statement& rows)
{
    RoutineRun run;
    run.id = TRY(rows.text(0));
    run.routine_id = TRY(rows.text(1));
    run.scheduled_at = TRY(rows.text(2));
    run.started_at = TRY(rows.optional_text(3));
    run.finished_at = TRY(rows.optional_text(4));
    run.status = TRY(rows.text(5));
    run.trigger_reason = TRY(rows.text(6));
    run.task_id = TRY(rows.optional_text(7));
    run.terminal_id = TRY(rows.optional_text(8));
    run.thread_id = TRY(rows.optional_text(9));
    run.error = TRY(rows.optional_text(10));
    auto snapshot = parse_optional_json(TRY(rows.text(11)));
    // A snapshot that yields no value becomes an empty object, so the run itself still loads.
    run.snapshot = snapshot ? std::move(*snapshot) : boost::json::value(boost::json::object{});
    run.created_at = TRY(rows.text(12));
    return run;
}

// Sets status, linked id and error together, so an empty `id` or `error` clears what was stored.
// The column name is spliced into the statement because SQL cannot bind one; callers pass the
// literals "task_id" or "thread_id". Returns false when the run does not exist or has already
// ended.
Result<bool, StorageError> update_in_flight_run(Connection& connection, const char* id_column,
                                                const std::string& run_id, const std::string& status,
                                                const std::optional<std::string>& id,
                                                const std::optional<std::string>& error)
{
    // The status condition keeps a late update from reviving a run that has ended.
    auto update = TRY(connection.prepare_cached(std::string("UPDATE routine_runs SET status=?, ") + id_column +
                                                "=?, error=?, finished_at=NULL WHERE id=? AND status IN " + IN_FLIGHT));
    update.bind(1, status).bind(2, id).bind(3, error).bind(4, run_id);
    TRY(update.run());
    return connection.changes() == 1;
}

// Takes the lock for callers that hold only the database; the overload above relies on its caller
// for that.
Result<bool, StorageError> update_in_flight_run(Database& database, const char* id_column, const std::string& run_id,
                                                const std::string& status, const std::optional<std::string>& id,
                                                const std::optional<std::string>& error)
{
    auto guard = TRY(lock_storage(database));
    return update_in_flight_run(*guard, id_column, run_id, status, id, error);
}

}  // namespace

Result<std::vector<Routine>, StorageError> load_routines(Database& database)
{
    std::vector<Routine> routines;
    {
        // The scope closes the statement and releases the guard before the bindings are loaded
        // through the database below.
        auto guard = TRY(lock_storage(database));
        auto rows = TRY(guard->prepare_cached(std::string(ROUTINE_COLUMNS) + "ORDER BY name COLLATE NOCASE, id"));
        while (TRY(rows.step()))
            routines.push_back(TRY(read_routine(rows)));
    }
    // Bindings are matched through an index by id, so that thousands of
    // routines load in one sweep over the bindings.
    std::unordered_map<std::string_view, Routine*> by_id;
    // The keys are views of the ids inside `routines` and the values point to its elements, so the
    // vector must not grow, shrink or be reordered while the index is in use.
    for (auto& routine : routines)
        by_id.emplace(routine.id, &routine);
    auto bindings = TRY(load_capability_bindings(database));
    for (const auto& binding : bindings) {
        if (binding.target_kind != "routine" || !binding.enabled)
            continue;
        auto found = by_id.find(binding.target_id);
        // A binding may name a routine that was not among the rows read; it is passed over.
        if (found == by_id.end())
            continue;
        if (binding.capability_kind == "skill")
            found->second->skill_ids.push_back(binding.capability_id);
        else if (binding.capability_kind == "plugin")
            found->second->plugin_ids.push_back(binding.capability_id);
    }
    return routines;
}

// Gives the newest 100 runs, of one routine when an id is given and of all routines together
// otherwise. In the second case a busy routine can fill the list by itself.
Result<std::vector<RoutineRun>, StorageError> load_routine_runs(Database& database,
                                                                const std::optional<std::string>& routine_id)
{
    auto guard = TRY(lock_storage(database));
    auto rows = TRY(guard->prepare_cached(
        std::string(RUN_COLUMNS) +
        (routine_id ? "WHERE routine_id=? ORDER BY created_at DESC LIMIT 100" : "ORDER BY created_at DESC LIMIT 100")));
    // The statement has a placeholder only in the variant for one routine.
    if (routine_id)
        rows.bind(1, *routine_id);
    return read_all_rows(rows, read_run);
}

// Reads two columns instead of whole routines and leaves out those that are switched off or have
// no next fire time. The order by name, then id, is also the order in which the runner fires them.
Result<std::vector<RoutineFireTime>, StorageError> load_routine_fire_times(Database& database)
{
    auto guard = TRY(lock_storage(database));
    auto rows = TRY(guard->prepare_cached("SELECT id, next_fire_at FROM routines WHERE enabled != 0 AND "
                                          "next_fire_at IS NOT NULL ORDER BY name COLLATE NOCASE, id"));
    std::vector<RoutineFireTime> times;
    while (TRY(rows.step()))
        times.push_back({TRY(rows.text(0)), TRY(rows.text(1))});
    return times;
}

// An unknown id gives an empty optional, not an error. The row and its bindings are read under one
// guard, so no other holder of the lock can change them in between.
Result<std::optional<Routine>, StorageError> load_routine(Database& database, const std::string& routine_id)
{
    auto guard = TRY(lock_storage(database));
    auto row = TRY(guard->prepare_cached(std::string(ROUTINE_COLUMNS) + "WHERE id=?"));
    row.bind(1, routine_id);
    if (!TRY(row.step()))
        return std::optional<Routine>{};
    auto routine = TRY(read_routine(row));
    // The routine has been copied out by now; resetting ends the read before the next statement
    // runs on the same connection.
    row.reset();
    auto capabilities = TRY(load_routine_capabilities(*guard, routine_id));
    routine.skill_ids = std::move(capabilities.skill_ids);
    routine.plugin_ids = std::move(capabilities.plugin_ids);
    return std::optional<Routine>(std::move(routine));
}

Result<std::vector<RoutineRun>, StorageError> load_in_flight_routine_runs(Database& database)
{
    auto guard = TRY(lock_storage(database));
    // Runs created at the same moment are ordered by rowid, the later insert first, so the order
    // does not vary between passes.
    auto rows = TRY(guard->prepare_cached(std::string(RUN_COLUMNS) + "WHERE status IN " + IN_FLIGHT +
                                          " ORDER BY created_at DESC, rowid DESC"));
    return read_all_rows(rows, read_run);
}

// The counterpart in code of IN_FLIGHT, for statuses already loaded.
bool is_in_flight_routine_status(std::string_view status)
{
    return status == "starting" || status == "running" || status == "needs-review";
}

// Returns false when the row clashes with a uniqueness rule of the table: nothing is written then,
// and the caller must not go on as if the run were recorded.
Result<bool, StorageError> insert_routine_run(Database& database, const RoutineRun& run)
{
    // Serialized before the lock is taken, so that a large snapshot does not lengthen the time it
    // is held.
    const auto snapshot = boost::json::serialize(run.snapshot);
    auto guard = TRY(lock_storage(database));
    auto insert = TRY(guard->prepare_cached(
        "INSERT INTO routine_runs (id, routine_id, scheduled_at, started_at, finished_at, status, trigger_reason, "
        "task_id, terminal_id, thread_id, error, snapshot_json, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"));
    insert.bind(1, run.id).bind(2, run.routine_id).bind(3, run.scheduled_at).bind(4, run.started_at);
    insert.bind(5, run.finished_at).bind(6, run.status).bind(7, run.trigger_reason).bind(8, run.task_id);
    insert.bind(9, run.terminal_id).bind(10, run.thread_id).bind(11, run.error).bind(12, snapshot);
    insert.bind(13, run.created_at);
    TRY(insert.run());
    return guard->changes() == 1;
}

Result<bool, StorageError> update_routine_run_task(Database& database, const std::string& run_id,
                                                   const std::string& status, const std::optional<std::string>& task_id,
                                                   const std::optional<std::string>& error)
{
    return update_in_flight_run(database, "task_id", run_id, status, task_id, error);
}

// Works on the caller's connection, so the link can be part of a transaction that the caller has
// open. The status stays "starting", but with a task id the runner judges the run by its task and
// no longer by the launch grace.
Result<bool, StorageError> link_routine_run_task(Connection& connection, const std::string& run_id,
                                                 const std::string& task_id)
{
    return update_in_flight_run(connection, "task_id", run_id, "starting", task_id, std::nullopt);
}

Result<bool, StorageError> update_routine_run_thread(Database& database, const std::string& run_id,
                                                     const std::string& status,
                                                     const std::optional<std::string>& thread_id,
                                                     const std::optional<std::string>& error)
{
    return update_in_flight_run(database, "thread_id", run_id, status, thread_id, error);
}

// Ends a run and carries the result over to its routine in one transaction, so neither is stored
// without the other. Returns false, with the routine untouched, when the run is missing or has
// ended before; a second call for the same run therefore counts nothing.
Result<bool, StorageError> finish_routine_run(Database& database, const std::string& run_id, const std::string& status,
                                              const std::optional<std::string>& error, const std::string& now)
{
    auto guard = TRY(lock_storage(database));
    return with_transaction(*guard, [&](Connection& connection) -> Result<bool, StorageError> {
        // RETURNING hands back the routine's id from the update itself, which saves a separate
        // read and also shows whether a row matched.
        auto finish = TRY(connection.prepare_cached(
            std::string("UPDATE routine_runs SET status=?, error=?, finished_at=? WHERE id=? AND status IN ") +
            IN_FLIGHT + " RETURNING routine_id"));
        finish.bind(1, status).bind(2, error).bind(3, now).bind(4, run_id);
        if (!TRY(finish.step()))
            return false;
        // The id is taken before the statement is run on past its only row.
        auto routine_id = TRY(finish.text(0));
        TRY(finish.run());
        if (status == "completed") {
            auto reset = TRY(
                connection.prepare_cached("UPDATE routines SET consecutive_failures=0, updated_at=? WHERE id=?"));
            reset.bind(1, now).bind(2, routine_id);
            TRY(reset.run());
            return true;
        }
        // The right-hand sides all see the count from before the update, which is why each one
        // adds 1 itself. Were the limit 3, a stored count of 2 would become 3, switch the routine
        // off and clear its fire time; a count of 1 would become 2 and change neither. ?1 appears
        // twice but is bound once.
        auto count = TRY(connection.prepare_cached(
            "UPDATE routines SET consecutive_failures=consecutive_failures + 1, "
            "enabled=CASE WHEN consecutive_failures + 1 >= ?1 THEN 0 ELSE enabled END, "
            "next_fire_at=CASE WHEN consecutive_failures + 1 >= ?1 THEN NULL ELSE next_fire_at END, "
            "updated_at=?2 WHERE id=?3"));
        count.bind(1, ROUTINE_FAILURES_TO_DISABLE).bind(2, now).bind(3, routine_id);
        TRY(count.run());
        return true;
    });
}

// Moves the fire time on and stamps `now` as the last fire, whether or not a run was started. An
// empty optional means that the routine is gone. One that is switched off gets no next fire time
// and no error; a schedule that yields none gets no time either, but the reason is returned in
// schedule_error.
Result<std::optional<Rescheduled>, StorageError> reschedule_routine(Database& database, const std::string& routine_id,
                                                                    SystemTime now)
{
    const auto now_string = now_text(now);
    auto guard = TRY(lock_storage(database));
    return with_transaction(*guard, [&](Connection& connection) -> Result<std::optional<Rescheduled>, StorageError> {
        auto read = TRY(connection.prepare_cached(
            "SELECT enabled, schedule_kind, schedule_value, timezone FROM routines WHERE id=?"));
        read.bind(1, routine_id);
        if (!TRY(read.step()))
            return std::optional<Rescheduled>{};
        Rescheduled outcome;
        if (TRY(read.int64(0)) != 0) {
            // Counted from `now` and not from the fire just handled, so fires missed in the
            // meantime are not made up one by one: a routine due at 09:00 and handled at 12:30
            // continues from 12:30.
            auto next = next_schedule_fire(TRY(read.text(1)), TRY(read.text(2)), TRY(read.text(3)), now);
            if (next)
                outcome.next_fire_at = *next;
            else
                outcome.schedule_error = next.error();
        }
        // Ends the read before the same row is updated.
        read.reset();
        auto update = TRY(connection.prepare_cached(
            "UPDATE routines SET last_fire_at=?1, next_fire_at=?2, updated_at=?1 WHERE id=?3"));
        update.bind(1, now_string).bind(2, outcome.next_fire_at).bind(3, routine_id);
        TRY(update.run());
        return std::optional<Rescheduled>(std::move(outcome));
    });
}

// Deletes ended runs that have at least `keep` newer runs of the same routine. With `keep` 2 and
// runs A, B and C from old to new, A has two newer ones and goes, while B has one and stays. Runs
// in flight count as newer runs but are not deleted, so a routine can keep more than `keep` rows.
Result<void, StorageError> trim_routine_runs(Database& database, std::int64_t keep)
{
    auto guard = TRY(lock_storage(database));
    // The GROUP BY limits the count of newer runs, which is made per row, to routines that are
    // over the limit. Comparing rowids when created_at is equal gives every run a distinct rank;
    // without it a group of equal times could escape the trim.
    auto trim = TRY(guard->prepare_cached(
        "DELETE FROM routine_runs WHERE status NOT IN ('starting', 'running', 'needs-review') AND id IN "
        "(SELECT old.id FROM routine_runs old WHERE old.routine_id IN "
        "(SELECT routine_id FROM routine_runs GROUP BY routine_id HAVING COUNT(*) > ?1) AND "
        "(SELECT COUNT(*) FROM routine_runs newer WHERE newer.routine_id = old.routine_id AND "
        "(newer.created_at > old.created_at OR (newer.created_at = old.created_at AND newer.rowid > old.rowid))) "
        ">= ?1)"));
    trim.bind(1, keep);
    return trim.run();
}

// On only for the exact text "true". A missing value and a failed read both mean off.
bool read_background_runner_enabled(Database& database)
{
    auto value = read_runtime_meta(database, runtime_meta_keys::BACKGROUND_RUNNER_ENABLED);
    return value && *value && **value == "true";
}

// Inserts the routine or overwrites the one with the same id, and replaces its bindings to match
// the record. The routine's own times are stored as the caller set them; the clock read here goes
// to the bindings.
Result<void, StorageError> write_routine(Database& database, const Routine& routine)
{
    const auto now = format_rfc3339(std::chrono::system_clock::now(), FractionDigits::AsNeeded, UtcSuffix::Offset);
    std::vector<std::string> binding_ids;
    // One id for each binding, skills and plugins together: two skills and three plugins need
    // five. They are made before the lock and the transaction, so a failure here leaves the
    // database unchanged.
    for (std::size_t i = 0; i < routine.skill_ids.size() + routine.plugin_ids.size(); ++i) {
        auto id = new_uuid_v4();
        if (!id)
            return tl::unexpected(storage_access_error("no random id: " + id.error()));
        binding_ids.push_back(id->hyphenated());
    }
    auto guard = TRY(lock_storage(database));
    return with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        // created_at is missing from the update list, so saving an existing routine keeps its
        // first creation time. A new column has to be added to the column list, the placeholders,
        // the update list and the binds below.
        auto upsert = TRY(connection.prepare_cached(
            "INSERT INTO routines (id, name, prompt, workspace_id, agent, model, effort, execution_mode, "
            "thread_folder_id, schedule_kind, schedule_value, timezone, permission_mode, overlap_policy, "
            "catchup_policy, enabled, next_fire_at, last_fire_at, consecutive_failures, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
            "name=excluded.name, prompt=excluded.prompt, workspace_id=excluded.workspace_id, agent=excluded.agent, "
            "model=excluded.model, effort=excluded.effort, execution_mode=excluded.execution_mode, "
            "thread_folder_id=excluded.thread_folder_id, schedule_kind=excluded.schedule_kind, "
            "schedule_value=excluded.schedule_value, timezone=excluded.timezone, "
            "permission_mode=excluded.permission_mode, overlap_policy=excluded.overlap_policy, "
            "catchup_policy=excluded.catchup_policy, enabled=excluded.enabled, next_fire_at=excluded.next_fire_at, "
            "last_fire_at=excluded.last_fire_at, consecutive_failures=excluded.consecutive_failures, "
            "updated_at=excluded.updated_at"));
        // The positions follow the column list of the INSERT from 1 to 21.
        upsert.bind(1, routine.id).bind(2, routine.name).bind(3, routine.prompt).bind(4, routine.workspace_id);
        upsert.bind(5, routine.agent).bind(6, routine.model).bind(7, routine.effort).bind(8, routine.execution_mode);
        upsert.bind(9, routine.thread_folder_id).bind(10, routine.schedule_kind).bind(11, routine.schedule_value);
        upsert.bind(12, routine.timezone).bind(13, routine.permission_mode).bind(14, routine.overlap_policy);
        upsert.bind(15, routine.catchup_policy).bind(16, routine.enabled ? 1 : 0).bind(17, routine.next_fire_at);
        upsert.bind(18, routine.last_fire_at).bind(19, routine.consecutive_failures).bind(20, routine.created_at);
        upsert.bind(21, routine.updated_at);
        TRY(upsert.run());
        // Part of the same transaction: if the bindings cannot be replaced, the routine's row is
        // not changed either.
        return replace_routine_capabilities(connection, routine.id, now, routine.skill_ids, routine.plugin_ids,
                                            binding_ids);
    });
}

// Removes the bindings and the routine together or not at all. An id that matches no routine is
// not an error, as the DELETE then simply affects no row.
Result<void, StorageError> delete_routine(Database& database, const std::string& routine_id)
{
    auto guard = TRY(lock_storage(database));
    return with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        TRY(delete_routine_capabilities(connection, routine_id));
        auto statement = TRY(connection.prepare_cached("DELETE FROM routines WHERE id=?"));
        statement.bind(1, routine_id);
        return statement.run();
    });
}

// Detaches the routines that point to a folder and leaves them otherwise as they are, updated_at
// included. It runs on the caller's connection, so it can share a transaction with other changes
// to the folder; a folder that no routine uses is no error.
Result<void, StorageError> clear_routine_thread_folder(Connection& connection, std::string_view folder_id)
{
    auto statement = TRY(
        connection.prepare_cached("UPDATE routines SET thread_folder_id=NULL WHERE thread_folder_id=?"));
    statement.bind(1, folder_id);
    return statement.run();
}

}  // namespace qm
