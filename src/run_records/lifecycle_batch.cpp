#include "run_records/lifecycle_batch.h"

#include "common/json/wire_name.h"
#include "run_records/agent_run_store.h"
#include "storage/database.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <string_view>
#include <unordered_map>

namespace qm {

namespace {

// The identifiers travel as one bound JSON array, so the statement texts
// never change and stay in the connection's statement cache.
constexpr std::string_view IDS = "SELECT value FROM json_each(?)";

std::string fill(std::string_view pattern, std::string_view limit = {})
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.substr(i, 5) == "{ids}") {
            out += IDS;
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
    std::string tasks = "SELECT created_at, id, prompt, status, team_run_id, updated_at, workspace_id "
                        "FROM tasks ORDER BY created_at DESC LIMIT ?";
    std::string runs =
        fill("SELECT " QM_AGENT_RUN_COLUMNS " FROM agent_runs WHERE task_id IN ({ids}) ORDER BY rowid ASC");
    std::string output = fill(
        "SELECT run_id, id, occurred_at, sequence, stream, text FROM (SELECT run_id, id, occurred_at, sequence, "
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

template <class E>
Result<E, StorageError> enum_column(const Statement& row, int column, std::string_view what)
{
    auto text = TRY(row.text(column));
    auto value = enum_from_wire_name<E>(text);
    if (!value)
        return tl::unexpected(storage_access_error("unknown " + std::string(what) + " `" + text + "`"));
    return *value;
}

Result<bool, StorageError> flag_column(const Statement& row, int column)
{
    return TRY(row.int64(column)) != 0;
}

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
    auto statement = TRY(connection.prepare_cached(sql));
    statement.bind(1, ids);
    while (TRY(statement.step()))
        TRY(take(statement));
    return {};
}

}  // namespace

Result<AgentTask, StorageError> map_task_row(const Statement& row)
{
    AgentTask task;
    task.created_at = TRY(row.text(0));
    task.id = TRY(row.text(1));
    task.prompt = TRY(row.text(2));
    task.status = TRY(enum_column<TaskStatus>(row, 3, "task status"));
    task.team_run_id = TRY(row.optional_text(4));
    task.updated_at = TRY(row.text(5));
    task.workspace_id = TRY(row.text(6));
    return task;
}

Result<AgentRun, StorageError> map_agent_run_row(const Statement& row)
{
    AgentRun run;
    run.id = TRY(row.text(0));
    run.task_id = TRY(row.text(1));
    run.agent = TRY(enum_column<AgentKind>(row, 2, "agent"));
    run.status = TRY(enum_column<AgentRunStatus>(row, 3, "run status"));
    run.branch_name = TRY(row.text(4));
    run.worktree_path = TRY(row.text(5));
    run.base_commit = TRY(row.text(6));
    run.applied_at = TRY(row.optional_text(7));
    run.cleaned_at = TRY(row.optional_text(8));
    run.model = TRY(row.optional_text(9));
    run.provider_id = TRY(row.optional_text(10));
    run.effort = TRY(row.optional_text(11));
    run.unread = TRY(flag_column(row, 12));
    run.needs_input = TRY(flag_column(row, 13));
    run.pid = TRY(row.optional_int64(14));
    run.exit_code = TRY(row.optional_int64(15));
    run.started_at = TRY(row.optional_text(16));
    run.finished_at = TRY(row.optional_text(17));
    return run;
}

Result<std::pair<std::string, RunOutputChunk>, StorageError> map_run_output_row(const Statement& row)
{
    auto run_id = TRY(row.text(0));
    RunOutputChunk chunk;
    chunk.id = TRY(row.text(1));
    chunk.occurred_at = TRY(row.text(2));
    chunk.sequence = TRY(row.int64(3));
    chunk.stream = TRY(enum_column<RunOutputStream>(row, 4, "output stream"));
    chunk.text = TRY(row.text(5));
    return std::pair{std::move(run_id), std::move(chunk)};
}

Result<AgentRunEvent, StorageError> map_run_event_row(const Statement& row)
{
    AgentRunEvent event;
    event.id = TRY(row.text(0));
    event.run_id = TRY(row.text(1));
    event.sequence = TRY(row.int64(2));
    event.occurred_at = TRY(row.text(3));
    event.kind = TRY(enum_column<CanonicalEventKind>(row, 4, "event kind"));
    event.item_id = TRY(row.optional_text(5));
    event.turn_id = TRY(row.optional_text(6));
    event.role = TRY(row.optional_text(7));
    event.title = TRY(row.optional_text(8));
    event.text = TRY(row.optional_text(9));
    event.status = TRY(row.optional_text(10));
    auto payload_text = TRY(row.text(11));
    boost::system::error_code error;
    auto payload = boost::json::parse(payload_text, error);
    if (error || !payload.is_object())
        return tl::unexpected(storage_access_error("event payload is not a JSON object"));
    event.payload = std::move(payload.get_object());
    return event;
}

Result<FoundryVerification, StorageError> map_verification_row(const Statement& row)
{
    FoundryVerification verification;
    verification.run_id = TRY(row.text(0));
    verification.status = TRY(enum_column<FoundryStatus>(row, 1, "verification status"));
    verification.fingerprint = TRY(row.text(2));
    verification.started_at = TRY(row.optional_text(3));
    verification.finished_at = TRY(row.optional_text(4));
    return verification;
}

Result<std::pair<std::string, FoundryCheck>, StorageError> map_check_row(const Statement& row)
{
    auto run_id = TRY(row.text(0));
    FoundryCheck check;
    check.id = TRY(row.text(1));
    check.label = TRY(row.text(2));
    check.command = TRY(row.text(3));
    check.required = TRY(flag_column(row, 4));
    check.status = TRY(enum_column<FoundryStatus>(row, 5, "check status"));
    check.started_at = TRY(row.optional_text(6));
    check.finished_at = TRY(row.optional_text(7));
    check.exit_code = TRY(row.optional_int64(8));
    check.duration_ms = TRY(row.optional_int64(9));
    check.output = TRY(row.text(10));
    return std::pair{std::move(run_id), std::move(check)};
}

Result<std::vector<AgentTask>, StorageError> load_task_lifecycle_batch(Database& database)
{
    auto guard = TRY(lock_storage(database));
    return load_task_lifecycle_batch(*guard);
}

Result<std::vector<AgentTask>, StorageError> load_task_lifecycle_batch(Connection& connection)
{
    return load_task_lifecycle_batch(connection, {});
}

Result<std::vector<AgentTask>, StorageError> load_task_lifecycle_batch(
    Connection& connection, const std::function<bool(const AgentRun&)>& needs_detail)
{
    using Step = Result<void, StorageError>;
    const auto& sql = statements();

    std::vector<AgentTask> tasks;
    {
        auto statement = TRY(connection.prepare_cached(sql.tasks));
        statement.bind(1, LIFECYCLE_TASK_LIMIT);
        while (TRY(statement.step()))
            tasks.push_back(TRY(map_task_row(statement)));
    }
    if (tasks.empty())
        return tasks;

    std::vector<const std::string*> task_ids;
    task_ids.reserve(tasks.size());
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

    std::vector<const std::string*> run_ids;
    run_ids.reserve(runs.size());
    std::unordered_map<std::string, std::size_t> run_position;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (needs_detail && !needs_detail(runs[i]))
            continue;
        run_ids.push_back(&runs[i].id);
        run_position.emplace(runs[i].id, i);
    }
    const auto run_array = id_array(run_ids);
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
    if (!run_ids.empty()) {
        TRY(for_each_row(connection, sql.output, run_array, take_chunk));
        TRY(for_each_row(connection, sql.events, run_array, take_event));
        TRY(for_each_row(connection, sql.verifications, run_array, take_verification));
        TRY(for_each_row(connection, sql.checks, run_array, take_check));
    }

    for (auto& run : runs) {
        auto found = task_position.find(run.task_id);
        if (found != task_position.end())
            tasks[found->second].runs.push_back(std::move(run));
    }
    return tasks;
}

}  // namespace qm
