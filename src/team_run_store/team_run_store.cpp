/*
 * Reads and writes the team_runs table, keeping the plan, work items, messages and team snapshot
 * as JSON text in single columns. Functions that take a Database lock the storage themselves;
 * those that take a Connection rely on the caller's access to it and can be combined under one
 * lock. load_team_run is the shared reader: insert and update both end with it, so they return the
 * row as stored. Updates read the row, merge the changes into it and write it back under one lock.
 */
#include "team_run_store/team_run_store.h"

#include "common/json/json_text.h"
#include "common/json/parse_noting_repeated_key.h"
#include "common/time.h"
#include "common/uuid.h"
#include "storage/database.h"
#include "storage/statement_rows.h"

#include <boost/json/value_from.hpp>

#include <algorithm>

namespace qm {

namespace {

// The order of the columns is the contract with load_team_run, which reads them by index from 0
// (completed_at) to 17 (workspace_id). A column added in the middle shifts every later index.
const std::string LOAD_TEAM_RUN_SQL =
    "SELECT completed_at, created_at, error, final_summary, id, integration_base_commit, integration_worktree_path, "
    "orchestrator_messages_json, orchestrator_agent_run_id, plan_json, prompt, revision_round, status, team_id, "
    "team_snapshot_json, updated_at, work_items_json, workspace_id FROM team_runs WHERE id = ?";

// A new run starts in planning, at round 0 and without a plan. The two list columns start as '[]'
// and not NULL, because the loader reads them as required JSON text. The seven placeholders are
// the id, team, workspace, prompt, snapshot and two times.
const std::string INSERT_TEAM_RUN_SQL =
    "INSERT INTO team_runs (id, team_id, workspace_id, prompt, status, team_snapshot_json, plan_json, "
    "work_items_json, integration_worktree_path, integration_base_commit, orchestrator_agent_run_id, "
    "orchestrator_messages_json, final_summary, error, revision_round, created_at, updated_at, completed_at) "
    "VALUES (?, ?, ?, ?, 'planning', ?, NULL, '[]', NULL, NULL, NULL, '[]', NULL, NULL, 0, ?, ?, NULL)";

// Team, workspace, prompt, team snapshot and creation time are absent, so an update cannot change
// them. The id is the thirteenth placeholder.
const std::string UPDATE_TEAM_RUN_SQL =
    "UPDATE team_runs SET status = ?, plan_json = ?, work_items_json = ?, integration_worktree_path = ?, "
    "integration_base_commit = ?, orchestrator_agent_run_id = ?, orchestrator_messages_json = ?, final_summary = ?, "
    "error = ?, revision_round = ?, updated_at = ?, completed_at = ? WHERE id = ?";

// One JSON value per text (white space may follow), no key twice, read as T.
template <class T>
Result<T, StorageError> decode_column(const std::string& text)
{
    // A repeated key is refused because otherwise one of its two values would be lost unnoticed:
    // {"a":1,"a":2} gives the error "duplicate field".
    boost::system::error_code error;
    auto parsed = parse_json_noting_repeated_key(text, error);
    if (error)
        return tl::unexpected(StorageError::json(error.message()));
    if (parsed.repeated_key)
        return tl::unexpected(StorageError::json("duplicate field"));
    return record::read<T>(parsed.value).map_error([](std::string reader) {
        return StorageError::json(std::move(reader));
    });
}

// Tells three cases apart: no update keeps the stored value, an update holding a value replaces
// it, and an update holding an empty optional clears it. With "x" stored, these give "x", the new
// text and NULL.
template <class T>
std::optional<T> merged(const KeepOrClear<T>& update, const std::optional<T>& stored)
{
    return update ? *update : stored;
}

// Touches only the messages and the update time, so other columns need not be read and written
// back.
const std::string WRITE_MESSAGES_SQL =
    "UPDATE team_runs SET orchestrator_messages_json = ?, updated_at = ? WHERE id = ?";

// Only runs that may hold such items are loaded by the caller.
const std::string FAILED_WITH_OPEN_ITEMS_SQL =
    "SELECT id FROM team_runs WHERE status = 'failed' AND (work_items_json LIKE '%\"running\"%' OR work_items_json "
    "LIKE '%\"queued\"%')";

// Lists the same three final statuses as is_final_team_run_status; the two must change together,
// or a run could be final in one and unfinished in the other.
const std::string UNFINISHED_RUNS_SQL =
    "SELECT COUNT(*) FROM team_runs WHERE team_id = ? AND status NOT IN ('completed', 'failed', 'cancelled')";

}  // namespace

// These names are what the status column holds, and the SQL texts above spell some of them out, so
// renaming an enum value also affects stored rows and those queries.
std::string team_run_status_text(TeamRunStatus status) { return record::enum_name(status); }

bool is_final_team_run_status(TeamRunStatus status)
{
    return status == TeamRunStatus::completed || status == TeamRunStatus::failed || status == TeamRunStatus::cancelled;
}

Result<std::string, StorageError> team_work_items_json(const std::vector<TeamWorkItemSummary>& items)
{
    return to_json_text(record::write(items));
}

// A missing row gives an empty optional, while a column that cannot be read or decoded gives an
// error, so one malformed JSON column makes the whole run unloadable.
Result<std::optional<TeamRun>, StorageError> load_team_run(Connection& connection, const std::string& run_id)
{
    auto statement = TRY(connection.prepare_cached(LOAD_TEAM_RUN_SQL));
    statement.bind(1, run_id);
    if (!TRY(statement.step()))
        return std::optional<TeamRun>{};
    TeamRun run;
    run.completed_at = TRY(statement.optional_text(0));
    run.created_at = TRY(statement.text(1));
    run.error = TRY(statement.optional_text(2));
    run.final_summary = TRY(statement.optional_text(3));
    run.id = TRY(statement.text(4));
    run.integration_base_commit = TRY(statement.optional_text(5));
    run.integration_worktree_path = TRY(statement.optional_text(6));
    run.orchestrator_messages = TRY(decode_column<std::vector<TeamOrchestratorMessage>>(TRY(statement.text(7))));
    run.orchestrator_agent_run_id = TRY(statement.optional_text(8));
    // A NULL column leaves run.plan empty: the run has no plan yet.
    if (auto plan = TRY(statement.optional_text(9)))
        run.plan = TRY(decode_column<TeamPlan>(*plan));
    run.prompt = TRY(statement.text(10));
    run.revision_round = TRY(statement.int64(11));
    // The bare status text is wrapped as a JSON string so that the record reader can turn it into
    // the enum; a text it does not accept fails the load.
    run.status = TRY(
        record::read<TeamRunStatus>(boost::json::string(TRY(statement.text(12)))).map_error([](std::string reader) {
            return StorageError::json(std::move(reader));
        }));
    run.team_id = TRY(statement.text(13));
    // The team comes from the snapshot taken at insertion, so later edits of the team do not reach
    // this run.
    run.team = TRY(decode_column<TeamSummary>(TRY(statement.text(14))));
    run.updated_at = TRY(statement.text(15));
    run.work_items = TRY(decode_column<std::vector<TeamWorkItemSummary>>(TRY(statement.text(16))));
    run.workspace_id = TRY(statement.text(17));
    return std::optional<TeamRun>(std::move(run));
}

// The lock ends with this call. The returned run is a copy that may be outdated as soon as another
// thread writes, so callers check again before acting on it later.
Result<std::optional<TeamRun>, StorageError> lock_and_load_team_run(Database& database, const std::string& run_id)
{
    auto guard = TRY(lock_storage(database));
    return load_team_run(*guard, run_id);
}

Result<TeamRun, StorageError> insert_team_run(Database& database, const std::string& prompt, const TeamSummary& team,
                                              const std::string& workspace_id)
{
    // The generator reports its failure as a string, which is replaced here by a storage I/O error
    // so that callers handle one error type.
    auto id = TRY(new_uuid_v4().map_error(
        [](const std::string&) { return StorageError::io(std::make_error_code(std::errc::io_error)); }));
    auto run_id = id.hyphenated();
    // One reading of the clock serves both columns, so a new run has equal creation and update
    // times.
    auto now = now_rfc3339();
    auto guard = TRY(lock_storage(database));
    auto team_json = to_json_text(serialize_team_summary(team));
    auto statement = TRY(guard->prepare_cached(INSERT_TEAM_RUN_SQL));
    statement.bind(1, run_id).bind(2, team.id).bind(3, workspace_id).bind(4, prompt).bind(5, team_json);
    statement.bind(6, now).bind(7, now);
    TRY(statement.run());
    auto run = TRY(load_team_run(*guard, run_id));
    // The row was just written under the same lock, so its absence is reported as an error and not
    // as an empty result.
    if (!run)
        return tl::unexpected(StorageError::validation());
    return std::move(*run);
}

Result<std::optional<TeamRun>, StorageError> update_team_run(Database& database, const std::string& run_id,
                                                             const TeamRunUpdate& update)
{
    // Held from the read to the final reload. Releasing it in between would let another writer's
    // change be overwritten with the older values merged here.
    auto guard = TRY(lock_storage(database));
    auto current = TRY(load_team_run(*guard, run_id));
    if (!current)
        return std::optional<TeamRun>{};
    // Fields absent from the update fall back to the loaded row. An update with only a status, say
    // executing, rewrites the other updatable columns from their current values and renews
    // updated_at.
    auto status = update.status.value_or(current->status);
    auto plan = merged(update.plan, current->plan);
    // Stays empty without a plan, so that the column is bound as NULL and not as JSON text.
    std::optional<std::string> plan_text;
    if (plan)
        plan_text = team_plan_text(*plan);
    auto work_items = TRY(team_work_items_json(update.work_items.value_or(current->work_items)));
    auto messages = TRY(
        orchestrator_messages_json(update.orchestrator_messages.value_or(current->orchestrator_messages)));

    auto statement = TRY(guard->prepare_cached(UPDATE_TEAM_RUN_SQL));
    // The numbers follow the placeholders of UPDATE_TEAM_RUN_SQL; moving a column there means
    // renumbering here.
    statement.bind(1, team_run_status_text(status))
        .bind(2, plan_text)
        .bind(3, work_items)
        .bind(4, merged(update.integration_worktree_path, current->integration_worktree_path))
        .bind(5, merged(update.integration_base_commit, current->integration_base_commit))
        .bind(6, merged(update.orchestrator_agent_run_id, current->orchestrator_agent_run_id))
        .bind(7, messages)
        .bind(8, merged(update.final_summary, current->final_summary))
        .bind(9, merged(update.error, current->error))
        .bind(10, update.revision_round.value_or(current->revision_round))
        .bind(11, now_rfc3339())
        .bind(12, merged(update.completed_at, current->completed_at))
        .bind(13, run_id);
    TRY(statement.run());
    return load_team_run(*guard, run_id);
}

// Takes the connection so that the caller can write the messages under a lock it already holds. An
// id without a row changes nothing and is not reported.
Result<void, StorageError> write_orchestrator_messages_column(Connection& connection, const std::string& team_run_id,
                                                              const std::vector<TeamOrchestratorMessage>& messages)
{
    auto text = TRY(orchestrator_messages_json(messages));
    auto statement = TRY(connection.prepare_cached(WRITE_MESSAGES_SQL));
    statement.bind(1, text).bind(2, now_rfc3339()).bind(3, team_run_id);
    return statement.run();
}

Result<std::int64_t, StorageError> delete_team_run_row(Connection& connection, const std::string& run_id)
{
    auto remove = TRY(connection.prepare_cached("DELETE FROM team_runs WHERE id = ?"));
    remove.bind(1, run_id);
    TRY(remove.run());
    // Counts the rows of the statement just run, 0 when the id was unknown, so no other statement
    // may come between the two.
    return connection.changes();
}

// Newest first, by comparing the stored creation times. A limit of 0 gives an empty list.
Result<std::vector<std::string>, StorageError> recent_team_run_ids(Connection& connection, std::int64_t limit)
{
    auto statement = TRY(connection.prepare_cached("SELECT id FROM team_runs ORDER BY created_at DESC LIMIT ?"));
    statement.bind(1, limit);
    return first_column_texts(statement);
}

// Keeps those of the given ids whose run is team_run_id itself, has one of the agent runs as its
// orchestrator, or contains an agent run id anywhere in its work items' text. The last test is a
// substring search, not a lookup in a particular field.
Result<std::vector<std::string>, StorageError> team_run_ids_naming(Connection& connection,
                                                                   const std::vector<std::string>& ids,
                                                                   const std::optional<std::string>& team_run_id,
                                                                   const std::vector<std::string>& agent_run_ids)
{
    if (ids.empty())
        return std::vector<std::string>();
    // The identifiers travel as bound JSON arrays, so the text stays cached.
    auto statement = TRY(connection.prepare_cached(
        "SELECT id FROM team_runs WHERE id IN (SELECT value FROM json_each(?1)) AND (id IS ?2 OR "
        "orchestrator_agent_run_id IN (SELECT value FROM json_each(?3)) OR "
        "EXISTS (SELECT 1 FROM json_each(?3) WHERE instr(work_items_json, value) > 0))"));
    // The third value is bound once but used twice in the query. An absent team_run_id becomes
    // NULL, and "id IS NULL" is then plainly false for a run with an id, so only the other
    // conditions count.
    statement.bind(1, to_json_text(boost::json::value_from(ids)))
        .bind(2, team_run_id)
        .bind(3, to_json_text(boost::json::value_from(agent_run_ids)));
    auto named = TRY(first_column_texts(statement));
    std::vector<std::string> ordered;
    // The query promises no order, so the result is rebuilt in the order of the input: for ids b,
    // a, c with a and b found, it is b, a.
    for (const auto& id : ids)
        if (std::find(named.begin(), named.end(), id) != named.end())
            ordered.push_back(id);
    return ordered;
}

// The query searches the JSON text for the quoted words, so a returned run may carry "running" or
// "queued" as some other string value. Callers have to look at the items themselves.
Result<std::vector<std::string>, StorageError> failed_team_run_ids_with_open_items(Connection& connection)
{
    auto statement = TRY(connection.prepare_cached(FAILED_WITH_OPEN_ITEMS_SQL));
    return first_column_texts(statement);
}

Result<std::int64_t, StorageError> count_unfinished_team_runs(Connection& connection, const std::string& team_id)
{
    auto count = TRY(connection.prepare_cached(UNFINISHED_RUNS_SQL));
    count.bind(1, team_id);
    // COUNT yields one row even when nothing matches, so the step's answer needs no test and a
    // team without runs gives 0.
    TRY(count.step());
    return count.int64(0);
}

// Compares the folder with the stored path as plain text, so another spelling of the same folder
// does not match. Runs of every status count, finished ones too.
Result<bool, StorageError> team_run_holds_worktree(Connection& connection, const std::string& folder)
{
    auto statement = TRY(
        connection.prepare_cached("SELECT EXISTS (SELECT 1 FROM team_runs WHERE integration_worktree_path = ?)"));
    statement.bind(1, folder);
    TRY(statement.step());
    return TRY(statement.int64(0)) != 0;
}

}  // namespace qm
