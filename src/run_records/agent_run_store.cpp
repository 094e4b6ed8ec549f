/*
 * Reads and changes `agent_runs` rows through cached prepared statements. Functions given a
 * Connection run inside the caller's lock, so several can share one transaction; changes to one
 * run given a Database go through run_update, which locks for a single statement. Where a change
 * depends on the run's status, the condition sits in its WHERE clause, so test and write cannot be
 * separated by another writer. A false result then means that the row is missing or its status
 * forbids the change. Runs go from queued through preparing and running to a final status, with
 * hibernated as a pause that leads back to running or queued.
 */
#include "run_records/agent_run_store.h"

#include "agents/agent_kind.h"
#include "common/json/record.h"
#include "common/time.h"
#include "run_records/verification_store.h"
#include "storage/database.h"

#include <functional>

namespace qm {

namespace {

constexpr const char* RUN_SQL = "SELECT " QM_AGENT_RUN_COLUMNS " FROM agent_runs WHERE id = ?";

// `bind` must fill every placeholder of `sql`. An error at any step returns early, so false is
// never a failed statement.
Result<bool, StorageError> run_update(Database& database, const char* sql, const std::function<void(Statement&)>& bind)
{
    auto guard = TRY(lock_storage(database));
    auto statement = TRY(guard->prepare_cached(sql));
    bind(statement);
    TRY(statement.run());
    // Read before the guard is released, since another write on this connection would replace the
    // count. SQLite counts matched rows even when the new values equal the old, so a repeated
    // change that passes its guard gives true again.
    return guard->changes() > 0;
}

// `sql` must have one placeholder and a text first column. No match gives an empty list; an error
// while stepping discards the texts gathered so far.
Result<std::vector<std::string>, StorageError> first_texts(Connection& connection, const char* sql,
                                                           const std::string& value)
{
    auto rows = TRY(connection.prepare_cached(sql));
    rows.bind(1, value);
    std::vector<std::string> texts;
    while (TRY(rows.step()))
        texts.push_back(TRY(rows.text(0)));
    return texts;
}

}  // namespace

std::string agent_run_status_text(AgentRunStatus status) { return record::enum_name(status); }

// The same three statuses are spelled out as text in SQL guards below, so a new final status has
// to be added there as well.
bool is_final_run_status(AgentRunStatus status)
{
    return status == AgentRunStatus::completed || status == AgentRunStatus::failed ||
           status == AgentRunStatus::cancelled;
}

Result<std::optional<AgentRun>, StorageError> load_agent_run(Connection& connection, std::string_view run_id)
{
    auto row = TRY(connection.prepare_cached(RUN_SQL));
    row.bind(1, run_id);
    if (!TRY(row.step()))
        return std::nullopt;
    auto run = TRY(map_agent_run_row(row).map_error(as_stored_text_error));
    // This is a second query: the caller's lock has to span both for the run and its verification
    // to agree. If it fails, the whole load fails.
    run.verification = TRY(load_verification(connection, run.id));
    return run;
}

Result<std::vector<std::string>, StorageError> task_agent_run_ids(Connection& connection, const std::string& task_id)
{
    return first_texts(connection, "SELECT id FROM agent_runs WHERE task_id = ? ORDER BY rowid ASC", task_id);
}

Result<std::vector<std::string>, StorageError> task_agent_run_statuses(Connection& connection,
                                                                       const std::string& task_id)
{
    // One text per run, repeats included, in no promised order.
    return first_texts(connection, "SELECT status FROM agent_runs WHERE task_id = ?", task_id);
}

Result<bool, StorageError> agent_run_holds_worktree(Connection& connection, const std::string& folder)
{
    // EXISTS yields exactly one row, 0 or 1, so the step's result needs no test. Runs of every
    // status count, finished and cleaned ones included, and the path must match as exact text.
    auto statement = TRY(connection.prepare_cached("SELECT EXISTS (SELECT 1 FROM agent_runs WHERE worktree_path = ?)"));
    statement.bind(1, folder);
    TRY(statement.step());
    return TRY(statement.int64(0)) != 0;
}

Result<void, StorageError> insert_agent_run(Connection& connection, const std::string& id, const std::string& task_id,
                                            AgentKind agent, const std::optional<std::string>& model,
                                            const std::optional<std::string>& provider_id,
                                            const std::optional<std::string>& effort)
{
    auto insert = TRY(connection.prepare_cached("INSERT INTO agent_runs (id, task_id, agent, status, model, "
                                                "provider_id, effort) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    insert.bind(1, id).bind(2, task_id).bind(3, std::string(agent_kind_id(agent))).bind(4, "queued");
    insert.bind(5, model).bind(6, provider_id).bind(7, effort);
    return insert.run();
}

Result<void, StorageError> cancel_unfinished_agent_runs(Connection& connection, const std::string& task_id,
                                                        const std::string& finished_at)
{
    // Hibernated runs are cancelled too. Unlike finish_agent_run, this overwrites finished_at with
    // the caller's time and leaves unread alone; a task with no unfinished runs is not an error.
    auto runs = TRY(connection.prepare_cached(
        "UPDATE agent_runs SET status = 'cancelled', pid = NULL, finished_at = ? WHERE task_id = ? "
        "AND status NOT IN ('completed', 'failed', 'cancelled')"));
    runs.bind(1, finished_at).bind(2, task_id);
    return runs.run();
}

Result<bool, StorageError> mark_agent_run_preparing(Database& database, const std::string& run_id,
                                                    const std::string& worktree_path, const std::string& branch,
                                                    const std::string& base_commit)
{
    // Only a queued run passes, so a second call for the same run gives false and the first
    // worktree and branch stay recorded.
    return run_update(database,
                      "UPDATE agent_runs SET status = 'preparing', branch_name = ?, worktree_path = ?, "
                      "base_commit = ? WHERE id = ? AND status = 'queued'",
                      [&](Statement& s) {
                          // The SQL takes the branch before the worktree, the reverse of the
                          // parameters. Both are strings, so a swap would still compile.
                          s.bind(1, branch).bind(2, worktree_path).bind(3, base_commit).bind(4, run_id);
                      });
}

Result<bool, StorageError> mark_agent_run_running(Database& database, const std::string& run_id,
                                                  std::optional<std::int64_t> pid)
{
    // COALESCE keeps the first start: a run started at 10:00, hibernated and resumed at 12:00
    // still says 10:00, and its usage stays in that slot.
    return run_update(database,
                      "UPDATE agent_runs SET status = 'running', pid = ?, started_at = COALESCE(started_at, ?) "
                      "WHERE id = ? AND status IN ('queued', 'preparing', 'hibernated')",
                      [&](Statement& s) {
                          if (pid)
                              s.bind(1, *pid);
                          else
                              s.bind(1, std::nullopt);
                          s.bind(2, now_rfc3339()).bind(3, run_id);
                      });
}

// The first final status wins: completing a cancelled run gives false and changes nothing.
// Repeating the same status passes, keeps finished_at, but replaces exit_code and marks the run
// unread again unless it is cancelled. `status` is not checked, so callers must pass a final one.
Result<bool, StorageError> finish_agent_run(Database& database, const std::string& run_id, AgentRunStatus status,
                                            std::optional<std::int64_t> exit_code)
{
    auto text = agent_run_status_text(status);
    return run_update(database,
                      "UPDATE agent_runs SET status = ?, pid = NULL, exit_code = ?, "
                      "finished_at = COALESCE(finished_at, ?), "
                      "unread = CASE WHEN ? = 'cancelled' THEN unread ELSE 1 END "
                      "WHERE id = ? AND (status NOT IN ('completed', 'failed', 'cancelled') OR status = ?)",
                      [&](Statement& s) {
                          s.bind(1, text);
                          if (exit_code)
                              s.bind(2, *exit_code);
                          else
                              s.bind(2, std::nullopt);
                          // The status text is bound three times: as the new value, for the unread
                          // choice and for the same-status exception.
                          s.bind(3, now_rfc3339()).bind(4, text).bind(5, run_id).bind(6, text);
                      });
}

// finished_at has to be cleared here, because finish_agent_run keeps a time already set and would
// otherwise leave the old one after the resumed run ends. Cancelled runs cannot be reopened.
Result<bool, StorageError> mark_agent_run_hibernated(Database& database, const std::string& run_id)
{
    return run_update(database,
                      "UPDATE agent_runs SET status = 'hibernated', pid = NULL, exit_code = NULL, finished_at = NULL, "
                      "needs_input = 0 WHERE id = ? AND status IN ('completed', 'failed', 'hibernated') "
                      "AND cleaned_at IS NULL AND worktree_path != ''",
                      [&](Statement& s) { s.bind(1, run_id); });
}

// worktree_path is left as it was, and requeue_unstarted_agent_run later relies on it.
Result<bool, StorageError> hibernate_agent_run_row(Database& database, const std::string& run_id)
{
    return run_update(database,
                      "UPDATE agent_runs SET status = 'hibernated', pid = NULL WHERE id = ? "
                      "AND status IN ('queued', 'preparing', 'running')",
                      [&](Statement& s) { s.bind(1, run_id); });
}

// An empty worktree_path shows that preparing never recorded a folder. A run paused after that
// step gives false here and resumes through mark_agent_run_running.
Result<bool, StorageError> requeue_unstarted_agent_run(Database& database, const std::string& run_id)
{
    return run_update(database,
                      "UPDATE agent_runs SET status = 'queued', pid = NULL WHERE id = ? AND status = 'hibernated' "
                      "AND worktree_path = '' AND cleaned_at IS NULL",
                      [&](Statement& s) { s.bind(1, run_id); });
}

// The first cleaning time is kept. Once set, it stops mark_agent_run_hibernated from reopening the
// run.
Result<bool, StorageError> mark_agent_run_cleaned(Database& database, const std::string& run_id)
{
    return run_update(database,
                      "UPDATE agent_runs SET cleaned_at = COALESCE(cleaned_at, ?), pid = NULL WHERE id = ? "
                      "AND status IN ('completed', 'failed', 'cancelled')",
                      [&](Statement& s) { s.bind(1, now_rfc3339()).bind(2, run_id); });
}

// A repeated call also gives true while keeping the first time, so the result does not tell
// whether this call was the one that applied the run.
Result<bool, StorageError> mark_agent_run_applied(Database& database, std::string_view run_id)
{
    return run_update(
        database, "UPDATE agent_runs SET applied_at = COALESCE(applied_at, ?) WHERE id = ? AND status = 'completed'",
        [&](Statement& s) { s.bind(1, now_rfc3339()).bind(2, run_id); });
}

Result<bool, StorageError> delete_agent_run_row(Database& database, const std::string& run_id)
{
    // There is no status condition: a running run's row goes too, and later updates for that id
    // give false.
    return run_update(database, "DELETE FROM agent_runs WHERE id = ?", [&](Statement& s) { s.bind(1, run_id); });
}

Result<void, StorageError> set_agent_runs_unread(Database& database, const std::vector<std::string>& run_ids,
                                                 bool unread)
{
    auto guard = TRY(lock_storage(database));
    // One lock and one transaction cover the whole list. Ids without a row are passed over
    // silently, while a failed statement ends the loop with its error.
    return with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        for (const auto& id : run_ids) {
            auto update = TRY(connection.prepare_cached("UPDATE agent_runs SET unread = ? WHERE id = ?"));
            update.bind(1, unread ? 1 : 0).bind(2, id);
            TRY(update.run());
        }
        return {};
    });
}

Result<bool, StorageError> set_run_needs_input(Database& database, const std::string& run_id, bool needs_input)
{
    int flag = needs_input ? 1 : 0;
    // This works in any status, and true means that the row exists, not that the flag differed
    // before.
    return run_update(
        database, "UPDATE agent_runs SET needs_input = ?, unread = CASE WHEN ? = 1 THEN 1 ELSE unread END WHERE id = ?",
        [&](Statement& s) { s.bind(1, flag).bind(2, flag).bind(3, run_id); });
}

}  // namespace qm
