/*
 * Loads tasks and agent runs from the store, inserts and cancels them, and saves the skills and
 * connectors chosen for a target. Loading is layered: a task is its row plus its runs, and a run
 * is its row plus its newest events and output. The lock_and_load functions only put the store
 * lock around the loaders that take a Connection. The two row inserts write first and then return
 * what those loaders read back under the same lock, so a caller gets the stored state rather than
 * a copy of its arguments.
 */
#include "runs/run_records.h"

#include "capabilities/capability_store.h"
#include "common/json/json_text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "storage/database.h"
#include "storage/statement_rows.h"

#include <boost/json/parse.hpp>

#include <chrono>

namespace qm {

namespace {

// Turns a failing random source into a StorageError, so that callers can pass it on with TRY like
// any failure of the store.
Result<std::string, StorageError> new_id()
{
    auto id = new_uuid_v4();
    if (!id)
        return tl::unexpected(storage_access_error("no random source: " + id.error()));
    return id->hyphenated();
}

// The inner query picks the newest rows by descending sequence and the outer one puts them back in
// ascending order. With a limit of 3 and sequences 1 to 5, the inner query takes 5, 4, 3 and the
// result is 3, 4, 5. A plain ascending query with a limit would return the oldest rows instead.
constexpr const char* EVENTS_SQL =
    "SELECT id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, title, text, status, payload_json FROM "
    "(SELECT id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, title, text, status, payload_json "
    "FROM agent_run_events WHERE run_id = ? ORDER BY sequence DESC LIMIT ?) ORDER BY sequence ASC";
constexpr const char* OUTPUT_SQL =
    "SELECT run_id, id, occurred_at, sequence, stream, text FROM (SELECT run_id, id, occurred_at, sequence, stream, "
    "text FROM run_output WHERE run_id = ? ORDER BY sequence DESC LIMIT ?) ORDER BY sequence ASC";

}  // namespace

std::string task_status_string(TaskStatus status) { return record::enum_name(status); }

// An unknown run is an empty optional, not an error; a stored row that cannot be mapped fails the
// whole load.
Result<std::optional<AgentRun>, StorageError> load_agent_run_in_full(Connection& connection, const std::string& run_id)
{
    auto run = TRY(load_agent_run(connection, run_id));
    if (!run)
        return run;
    std::vector<AgentRunEvent> events;
    {
        auto rows = TRY(connection.prepare_cached(EVENTS_SQL));
        rows.bind(1, run_id).bind(2, RUN_EVENT_LIMIT);
        while (TRY(rows.step()))
            events.push_back(TRY(map_run_event_row(rows).map_error(as_stored_text_error)));
    }
    // With no event rows the field stays as load_agent_run left it, so readers must allow for an
    // unset list as well as an empty one.
    if (!events.empty())
        run->events = std::move(events);
    {
        auto rows = TRY(connection.prepare_cached(OUTPUT_SQL));
        rows.bind(1, run_id).bind(2, RUN_OUTPUT_LIMIT);
        // The mapper returns a pair, of which only the output chunk is kept; every row here
        // belongs to the requested run.
        while (TRY(rows.step()))
            run->output.push_back(TRY(map_run_output_row(rows).map_error(as_stored_text_error)).second);
    }
    return run;
}

Result<std::optional<AgentRun>, StorageError> lock_and_load_agent_run(Database& database, const std::string& run_id)
{
    // The guard lives until the return, so the run's row, events and output are read under one
    // hold of the lock.
    auto guard = TRY(lock_storage(database));
    return load_agent_run_in_full(*guard, run_id);
}

Result<std::optional<AgentTask>, StorageError> load_agent_task(Connection& connection, const std::string& task_id)
{
    auto task = TRY(load_task_row(connection, task_id));
    if (!task)
        return task;
    auto run_ids = TRY(task_agent_run_ids(connection, task_id));
    for (const auto& id : run_ids) {
        auto run = TRY(load_agent_run_in_full(connection, id));
        // The id was listed a moment ago under the caller's lock, so a run that cannot be found
        // means inconsistent data. The task fails to load rather than appearing with a run
        // missing.
        if (!run)
            return tl::unexpected(StorageError::validation());
        task->runs.push_back(std::move(*run));
    }
    return task;
}

Result<std::optional<AgentTask>, StorageError> lock_and_load_task(Database& database, const std::string& task_id)
{
    auto guard = TRY(lock_storage(database));
    return load_agent_task(*guard, task_id);
}

Result<AgentTask, StorageError> insert_task_row(Database& database, const std::string& prompt,
                                                const std::string& workspace_id,
                                                const std::optional<std::string>& team_run_id,
                                                const TaskRowCompanion& companion)
{
    // Made before the lock and the transaction: if no id can be had, nothing has been written.
    auto id = TRY(new_id());
    auto now = now_rfc3339();
    auto guard = TRY(lock_storage(database));
    TRY(with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        TRY(insert_task(connection, id, workspace_id, team_run_id, prompt, now));
        if (companion)
            TRY(companion(connection, id));
        return {};
    }));
    // Still under the guard of the insert, so no other holder of the lock can change the task
    // between the write and this read.
    auto task = TRY(load_agent_task(*guard, id));
    if (!task)
        return tl::unexpected(StorageError::validation());
    return std::move(*task);
}

Result<AgentRun, StorageError> insert_agent_run_row(Database& database, const std::string& task_id, AgentKind agent,
                                                    const std::optional<std::string>& model,
                                                    const std::optional<std::string>& provider_id,
                                                    const std::optional<std::string>& effort)
{
    auto id = TRY(new_id());
    auto guard = TRY(lock_storage(database));
    TRY(insert_agent_run(*guard, id, task_id, agent, model, provider_id, effort));
    auto run = TRY(load_agent_run_in_full(*guard, id));
    if (!run)
        return tl::unexpected(StorageError::validation());
    return std::move(*run);
}

Result<void, StorageError> cancel_task_rows(Database& database, const std::string& task_id)
{
    auto guard = TRY(lock_storage(database));
    // One time serves both updates, so the task and the runs cancelled with it carry the same
    // moment.
    auto now = now_rfc3339();
    return with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        TRY(mark_task_cancelled(connection, task_id, now));
        return cancel_unfinished_agent_runs(connection, task_id, now);
    });
}

// The run id is copied into the references as given; it is not looked up among the task's runs.
std::optional<EventRefs> resolve_run_event_refs(Database& database, const std::string& task_id,
                                                const std::optional<std::string>& run_id)
{
    auto task = lock_and_load_task(database, task_id);
    // A storage error and an unknown task end the same way here, and the caller cannot tell them
    // apart.
    if (!task || !*task)
        return std::nullopt;
    EventRefs refs;
    refs.run_id = run_id;
    refs.task_id = (*task)->id;
    refs.team_run_id = (*task)->team_run_id;
    refs.workspace_id = (*task)->workspace_id;
    // Work items belong to team runs, which keep them in their own store;
    // until team runs exist no work item can name the run.
    return refs;
}

TimelinePayloadEntries timeline_payload_entries(boost::json::object payload)
{
    TimelinePayloadEntries entries;
    // The key is a view into the object and is copied; the value can be moved out because the
    // object was taken by value.
    for (auto& entry : payload)
        entries.emplace_back(std::string(entry.key()), std::move(entry.value()));
    return entries;
}

void record_timeline_event(Database& database, const EventRefs& refs, std::string_view type, std::string_view source,
                           std::string_view summary, boost::json::object payload)
{
    record_timeline_event_entries(database, refs, std::string(type), std::string(source), std::string(summary),
                                  timeline_payload_entries(std::move(payload)));
}

Result<std::vector<std::string>, StorageError> load_plugin_connection_ids(Database& database)
{
    auto guard = TRY(lock_storage(database));
    // Names are ordered without regard to ASCII case, and the id settles ties, so equal names keep
    // a stable order.
    auto rows = TRY(guard->prepare_cached("SELECT id FROM plugin_connections ORDER BY lower(name), id"));
    return first_column_texts(rows);
}

// Replaces the bindings of one target in a single transaction. An unknown skill or plugin id gives
// a validation error and the earlier bindings stay.
Result<void, StorageError> save_capability_bindings(Database& database, std::string_view target_kind,
                                                    const std::string& target_id,
                                                    const std::vector<std::string>& skill_ids,
                                                    const std::vector<std::string>& plugin_ids)
{
    auto now = format_rfc3339(std::chrono::system_clock::now(), FractionDigits::AsNeeded, UtcSuffix::Offset);
    std::vector<std::string> ids;
    // One new id for each binding, so 2 skills and 1 plugin take 3. They are made before BEGIN,
    // since an early return from here on would otherwise leave a transaction open.
    for (std::size_t i = 0; i < skill_ids.size() + plugin_ids.size(); ++i)
        ids.push_back(TRY(new_id()));
    auto guard = TRY(lock_storage(database));
    TRY(guard->execute("BEGIN"));
    // The work sits in a lambda so that a TRY failing inside it ends only the lambda; the code
    // below then still gets to roll back.
    auto body = [&](Connection& connection) -> Result<void, StorageError> {
        auto exists = [&](const char* sql, const std::string& id) -> Result<bool, StorageError> {
            auto row = TRY(connection.prepare_cached(sql));
            row.bind(1, id);
            // SELECT EXISTS yields exactly one row, holding 0 or 1, so only an error of the step
            // matters and not whether it found a row.
            TRY(row.step());
            return TRY(row.int64(0)) != 0;
        };
        for (const auto& id : skill_ids)
            if (!TRY(exists("SELECT EXISTS(SELECT 1 FROM skills WHERE id = ?1)", id)))
                return tl::unexpected(StorageError::validation());
        for (const auto& id : plugin_ids)
            if (!TRY(exists("SELECT EXISTS(SELECT 1 FROM plugin_connections WHERE id = ?1)", id)))
                return tl::unexpected(StorageError::validation());
        return replace_target_capabilities(connection, target_kind, target_id, now, skill_ids, plugin_ids, ids);
    };
    auto outcome = body(*guard);
    if (!outcome) {
        guard->rollback_if_open();
        return outcome;
    }
    return guard->finish_transaction();
}

}  // namespace qm
