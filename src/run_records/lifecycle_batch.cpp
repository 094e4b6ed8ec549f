/*
 * Loads tasks with their runs, and each run's output, events and verification, using set-based
 * statements instead of one query per task or run. Both entry paths first read task rows and then
 * pass them to with_runs, which fetches the runs, indexes them by id and attaches the detail rows
 * to them. Identifiers reach SQL as one JSON array, and rows come back through a callback per kind
 * of row. The first storage or mapping error ends the load, so no partial list is returned. The
 * caller must hold the store lock, except with the Database overload, which takes it itself.
 */
#include "run_records/lifecycle_batch.h"

#include "run_records/agent_run_store.h"
#include "run_records/task_store.h"
#include "storage/database.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <string_view>
#include <unordered_map>

namespace qm {

namespace {

// The identifiers travel as one bound JSON array, so the statement texts
// never change and stay in the connection's statement cache.
constexpr std::string_view IDS = "SELECT value FROM json_each(?)";

// Copies the pattern character by character, swapping in the subquery and the limit. For example,
// "IN ({ids})" becomes "IN (SELECT value FROM json_each(?))". A pattern using {limit} needs the
// second argument, since the default would put nothing there.
std::string fill(std::string_view pattern, std::string_view limit = {})
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.substr(i, 5) == "{ids}") {
            out += IDS;
            // The loop's own increment skips the fifth character of the marker.
            i += 4;
        } else if (pattern.substr(i, 7) == "{limit}") {
            out += limit;
            i += 6;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// The six statement texts, built once from their templates.
struct BatchStatements {
    std::string tasks = "SELECT " QM_TASK_COLUMNS " FROM tasks ORDER BY created_at DESC LIMIT ?";
    // The task when the list above holds it: fewer tasks than the limit come
    // before it in the list's order (newer ones, then those made at the same
    // time with a lower rowid, as the index on created_at keeps them), each
    // count stopping at the limit, so that a task costs its place in the
    // list, not the list.
    std::string one_task = "SELECT " QM_TASK_COLUMNS
                           " FROM tasks t WHERE t.id = ?2 AND (SELECT COUNT(*) FROM (SELECT 1 FROM tasks n WHERE "
                           "n.created_at > t.created_at LIMIT ?1)) + (SELECT COUNT(*) FROM (SELECT 1 FROM tasks n "
                           "WHERE n.created_at = t.created_at AND n.rowid < t.rowid LIMIT ?1)) < ?1";
    std::string runs = fill("SELECT " QM_AGENT_RUN_COLUMNS
                            " FROM agent_runs WHERE task_id IN ({ids}) ORDER BY rowid ASC");
    // Position 1 is the highest sequence in each run, so the filter keeps the newest rows and the
    // outer ORDER BY turns them back to ascending. With sequences 1 to 450 and a limit of 300,
    // rows 151 to 450 come back.
    std::string output =
        fill("SELECT run_id, id, occurred_at, sequence, stream, text FROM (SELECT run_id, id, occurred_at, sequence, "
             "stream, text, row_number() OVER (PARTITION BY run_id ORDER BY sequence DESC) AS position FROM run_output "
             "WHERE run_id IN ({ids})) WHERE position <= {limit} ORDER BY run_id, sequence ASC",
             std::to_string(LIFECYCLE_OUTPUT_PER_RUN));
    std::string events = fill(
        "SELECT id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, title, text, status, payload_json "
        "FROM (SELECT *, row_number() OVER (PARTITION BY run_id ORDER BY sequence DESC) AS position FROM "
        "agent_run_events WHERE run_id IN ({ids})) WHERE position <= {limit} ORDER BY run_id, sequence ASC",
        std::to_string(LIFECYCLE_EVENTS_PER_RUN));
    std::string verifications = fill(
        "SELECT run_id, status, fingerprint, started_at, finished_at FROM foundry_verifications "
        "WHERE run_id IN ({ids})");
    std::string checks = fill(
        "SELECT run_id, check_id, label, command, required, status, started_at, finished_at, exit_code, "
        "duration_ms, output FROM foundry_check_results WHERE run_id IN ({ids}) ORDER BY rowid ASC");
};

const BatchStatements& statements()
{
    static const BatchStatements texts;
    return texts;
}

// Serializing through the JSON library escapes quotes and backslashes in an id. The pointers must
// be non-null and are only read during the call.
std::string id_array(const std::vector<const std::string*>& ids)
{
    boost::json::array array;
    array.reserve(ids.size());
    for (const auto* id : ids)
        array.emplace_back(*id);
    return boost::json::serialize(array);
}

// Runs `sql` with the identifier array bound and hands each row to `take`.
template <class Take>
Result<void, StorageError> for_each_row(Connection& connection, const std::string& sql, const std::string& ids,
                                        Take take)
{
    // `ids` has to outlive the stepping; a temporary passed by the caller does, as it lives until
    // the whole call expression ends.
    auto statement = TRY(connection.prepare_cached(sql));
    statement.bind(1, ids);
    while (TRY(statement.step()))
        TRY(take(statement));
    return {};
}

}  // namespace

Result<std::vector<AgentTask>, StorageError> load_task_lifecycle_batch(Database& database)
{
    // The guard stays in scope until the nested load has returned, so the lock covers every
    // statement.
    auto guard = TRY(lock_storage(database));
    return load_task_lifecycle_batch(*guard);
}

Result<std::vector<AgentTask>, StorageError> load_task_lifecycle_batch(Connection& connection)
{
    // The empty function means no filter: every run gets its detail.
    return load_task_lifecycle_batch(connection, {});
}

namespace {

// The runs of `tasks`, each with its detail when `needs_detail` asks for it.
Result<std::vector<AgentTask>, StorageError> with_runs(Connection& connection, std::vector<AgentTask> tasks,
                                                       const std::function<bool(const AgentRun&)>& needs_detail)
{
    using Step = Result<void, StorageError>;
    const auto& sql = statements();

    if (tasks.empty())
        return tasks;

    std::vector<const std::string*> task_ids;
    task_ids.reserve(tasks.size());
    // The keys are views into the tasks' own ids, so `tasks` must not grow, shrink or be reordered
    // while this map is in use.
    std::unordered_map<std::string_view, std::size_t> task_position;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        task_ids.push_back(&tasks[i].id);
        task_position.emplace(tasks[i].id, i);
    }

    std::vector<AgentRun> runs;
    auto take_run = [&](const Statement& row) -> Step {
        runs.push_back(TRY(map_agent_run_row(row)));
        return {};
    };
    TRY(for_each_row(connection, sql.runs, id_array(task_ids), take_run));
    if (runs.empty())
        return tasks;

    // Pointers into `runs` are taken only now that it has stopped growing; a later push_back could
    // leave them dangling.
    std::vector<const std::string*> run_ids;
    run_ids.reserve(runs.size());
    std::unordered_map<std::string, std::size_t> run_position;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // A run skipped here stays in `runs` and still reaches its task, just without detail.
        if (needs_detail && !needs_detail(runs[i]))
            continue;
        run_ids.push_back(&runs[i].id);
        run_position.emplace(runs[i].id, i);
    }
    const auto run_array = id_array(run_ids);
    // The result is null for a run that was not asked for, and callers drop the row then.
    auto run_of = [&](const std::string& run_id) -> AgentRun* {
        auto found = run_position.find(run_id);
        return found == run_position.end() ? nullptr : &runs[found->second];
    };

    auto take_chunk = [&](const Statement& row) -> Step {
        auto [run_id, chunk] = TRY(map_run_output_row(row));
        if (auto* run = run_of(run_id))
            run->output.push_back(std::move(chunk));
        return {};
    };
    // The event list is created on the first event, so a run without events keeps it unset rather
    // than empty.
    auto take_event = [&](const Statement& row) -> Step {
        auto event = TRY(map_run_event_row(row));
        if (auto* run = run_of(event.run_id)) {
            if (!run->events)
                run->events.emplace();
            run->events->push_back(std::move(event));
        }
        return {};
    };
    auto take_verification = [&](const Statement& row) -> Step {
        auto verification = TRY(map_verification_row(row));
        if (auto* run = run_of(verification.run_id))
            run->verification = std::move(verification);
        return {};
    };
    auto take_check = [&](const Statement& row) -> Step {
        auto [run_id, check] = TRY(map_check_row(row));
        // A check without its verification row has nothing to belong to.
        if (auto* run = run_of(run_id); run && run->verification)
            run->verification->checks.push_back(std::move(check));
        return {};
    };
    // When the filter turned down every run, the four detail statements are skipped.
    if (!run_ids.empty()) {
        TRY(for_each_row(connection, sql.output, run_array, take_chunk));
        TRY(for_each_row(connection, sql.events, run_array, take_event));
        // Verifications must load before checks, because take_check drops a check whose run has no
        // verification yet.
        TRY(for_each_row(connection, sql.verifications, run_array, take_verification));
        TRY(for_each_row(connection, sql.checks, run_array, take_check));
    }

    // This comes last because it moves the runs away, which ends the use of run_of. Walking in
    // rowid order keeps each task's runs in that order: rowids 1, 2, 3 belonging to tasks B, A, B
    // give B runs 1 and 3.
    for (auto& run : runs) {
        auto found = task_position.find(run.task_id);
        if (found != task_position.end())
            tasks[found->second].runs.push_back(std::move(run));
    }
    return tasks;
}

}  // namespace

Result<std::vector<AgentTask>, StorageError> load_task_lifecycle_batch(
    Connection& connection, const std::function<bool(const AgentRun&)>& needs_detail)
{
    std::vector<AgentTask> tasks;
    {
        auto statement = TRY(connection.prepare_cached(statements().tasks));
        statement.bind(1, LIFECYCLE_TASK_LIMIT);
        while (TRY(statement.step()))
            tasks.push_back(TRY(map_task_row(statement)));
    }
    return with_runs(connection, std::move(tasks), needs_detail);
}

Result<std::optional<AgentTask>, StorageError> load_task_in_lifecycle_batch(Connection& connection,
                                                                            std::string_view task_id)
{
    std::vector<AgentTask> tasks;
    {
        auto statement = TRY(connection.prepare_cached(statements().one_task));
        // The limit is ?1 and the id ?2. With 498 newer tasks and one tied task of lower rowid,
        // 499 < 500 keeps the task; a second such tie makes 500 and excludes it.
        statement.bind(1, LIFECYCLE_TASK_LIMIT).bind(2, task_id);
        while (TRY(statement.step()))
            tasks.push_back(TRY(map_task_row(statement)));
    }
    tasks = TRY(with_runs(connection, std::move(tasks), {}));
    // with_runs hands an empty list straight back, so an unlisted task ends here without further
    // queries.
    if (tasks.empty())
        return std::nullopt;
    return std::move(tasks.front());
}

}  // namespace qm
