/*
 * Reads a run with its verification, task and workspace from the store, and writes the marks that
 * applying or outdating a run leaves there. The loaders that take a connection rely on the lock
 * their caller holds, and the run loader calls the verification loader on that same connection.
 * The functions that take the database lock it themselves. The context loader joins these reads
 * into one value, which the history event later takes its ids from.
 */
#include "run_review/run_records.h"

#include "common/json/json_text.h"
#include "common/log.h"
#include "common/uuid.h"
#include "storage/database.h"
#include "timeline/timeline_recording.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qm::run_records {

Result<std::optional<FoundryVerification>, StorageError> load_foundry_verification(Connection& connection,
                                                                                   std::string_view run_id)
{
    auto head = TRY(connection.prepare_cached(
        "SELECT run_id, status, fingerprint, started_at, finished_at FROM foundry_verifications WHERE run_id = ?"));
    head.bind(1, run_id);
    if (!TRY(head.step()))
        return std::nullopt;
    auto verification = TRY(map_verification_row(head));
    // Ordering by rowid returns the checks in the order their rows were numbered, so repeated
    // loads list them alike.
    auto checks = TRY(connection.prepare_cached(
        "SELECT run_id, check_id, label, command, required, status, started_at, finished_at, exit_code, "
        "duration_ms, output FROM foundry_check_results WHERE run_id = ? ORDER BY rowid ASC"));
    checks.bind(1, run_id);
    // The second half of each mapped pair is the check. A row that fails to step or map ends the
    // load with its error, so a partial list is never returned.
    while (TRY(checks.step()))
        verification.checks.push_back(TRY(map_check_row(checks)).second);
    return verification;
}

Result<std::optional<AgentRun>, StorageError> load_agent_run(Connection& connection, std::string_view run_id)
{
    auto row = TRY(connection.prepare_cached(
        "SELECT id, task_id, agent, status, branch_name, worktree_path, base_commit, applied_at, cleaned_at, model, "
        "provider_id, effort, unread, needs_input, pid, exit_code, started_at, finished_at FROM agent_runs "
        "WHERE id = ?"));
    row.bind(1, run_id);
    if (!TRY(row.step()))
        return std::nullopt;
    auto run = TRY(map_agent_run_row(row));
    // A run without a verification row still loads, with this field empty, but an error while
    // reading the verification fails the whole run.
    run.verification = TRY(load_foundry_verification(connection, run.id));
    return run;
}

Result<AgentRunContext, CommandError> load_agent_run_context(Database& database, std::string_view run_id)
{
    // A malformed id is answered as an invalid argument before the store lock is taken.
    if (!parse_uuid(run_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    AgentRunContext context;
    // Declared outside the blocks because each block's lock ends with it. The run, task and
    // workspace are therefore separate reads, not one snapshot, and a change between them shows up
    // as a missing row or newer data.
    std::string workspace_id;
    {
        auto storage = lock_storage(database).map_error(command_error_from_storage_error);
        if (!storage)
            return tl::unexpected(storage.error());
        auto run = TRY(load_agent_run(**storage, run_id).map_error(command_error_from_storage_error));
        if (!run)
            return tl::unexpected(AGENT_NOT_FOUND);
        // The run moves into the context here, and the task query below takes its task id from
        // there.
        context.run = std::move(*run);
    }
    {
        auto storage = lock_storage(database).map_error(command_error_from_storage_error);
        if (!storage)
            return tl::unexpected(storage.error());
        auto task = TRY((*storage)->prepare_cached("SELECT workspace_id, team_run_id FROM tasks WHERE id = ?")
                            .map_error(command_error_from_storage_error));
        task.bind(1, context.run.task_id);
        if (!TRY(task.step().map_error(command_error_from_storage_error)))
            return tl::unexpected(AGENT_NOT_FOUND);
        workspace_id = TRY(task.text(0).map_error(command_error_from_storage_error));
        context.team_run_id = TRY(task.optional_text(1).map_error(command_error_from_storage_error));
    }
    // The id must have 1 to 256 bytes and no slash of either kind: 256 bytes pass, 257 do not.
    // This is tested before the id is used to look up the workspace.
    if (workspace_id.empty() || workspace_id.size() > 256 || workspace_id.find_first_of("/\\") != std::string::npos)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto row = TRY(load_workspace_row(database, workspace_id).map_error(command_error_from_storage_error));
    // A workspace that is not visible gets the same answer as a missing one, so the caller cannot
    // tell the two apart.
    if (!row || !row->is_visible)
        return tl::unexpected(AGENT_NOT_FOUND);
    // A row that exists but cannot be decoded is a failed operation, not a missing workspace.
    auto summary = decode_workspace_summary(std::move(*row));
    if (!summary)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    context.workspace = std::move(*summary);
    return context;
}

Result<bool, StorageError> mark_agent_run_applied(Database& database, std::string_view run_id)
{
    auto storage = TRY(lock_storage(database));
    // COALESCE keeps the first time. A second call on a completed run still matches the row, so it
    // returns true while applied_at stays as it was.
    auto update = TRY(storage->prepare_cached(
        "UPDATE agent_runs SET applied_at = COALESCE(applied_at, ?) WHERE id = ? AND status = 'completed'"));
    update.bind(1, now_rfc3339()).bind(2, run_id);
    TRY(update.run());
    // The count is read under the same hold of the lock as the update, so no other user of the
    // store can run a statement in between.
    return storage->changes() > 0;
}

Result<void, StorageError> mark_foundry_verification_stale(Database& database, std::string_view run_id)
{
    auto storage = TRY(lock_storage(database));
    auto now = now_rfc3339();
    return with_transaction(*storage, [&](Connection& connection) -> Result<void, StorageError> {
        // Whatever its status was, the verification becomes stale, and it gets a finish time if it
        // had none. For a run without a verification both updates match nothing and still succeed.
        auto verification = TRY(connection.prepare_cached(
            "UPDATE foundry_verifications SET status = 'stale', finished_at = COALESCE(finished_at, ?) "
            "WHERE run_id = ?"));
        verification.bind(1, now).bind(2, run_id);
        TRY(verification.run());
        // Checks in a status outside these three keep it, as they have no finished result that
        // could go out of date.
        auto checks = TRY(connection.prepare_cached("UPDATE foundry_check_results SET status = 'stale' "
                                                    "WHERE run_id = ? AND status IN ('passed', 'failed', 'cancelled')"));
        checks.bind(1, run_id);
        return checks.run();
    });
}

void record_run_applied_event(Database& database, const AgentRunContext& context, std::string_view outcome,
                              const std::vector<std::string>& files)
{
    EventRefs refs;
    refs.run_id = context.run.id;
    refs.task_id = context.run.task_id;
    refs.team_run_id = context.team_run_id;
    refs.workspace_id = context.workspace.id;
    // With no files the event still carries the field, as an empty array.
    boost::json::array list;
    for (const auto& file : files)
        list.emplace_back(file);
    record_timeline_event_entries(database, refs, "agent.run.applied", "orchestrator", "Agent changes applied",
                                  {{"status", boost::json::string(outcome)}, {"files", std::move(list)}});
}

}  // namespace qm::run_records
