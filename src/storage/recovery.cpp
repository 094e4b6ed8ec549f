#include "storage/recovery.h"

#include "storage/database.h"

namespace qm {

namespace {

struct RecoveryStatement {
    const char* sql;
    int timestamp_parameters;
};

// Runs are failed here before their tasks are derived from them
// (run_records/task_status_roll_up.h), so a task whose run was cut off never
// counts as still running because of that run. A queued run was being
// launched by the run that ended: nothing launches it any more.
//
// The row of a cut-off run keeps no cause (its exit code stays empty), so
// each gets one last event first, after its others, that says the
// application stopped it: the run's view reads it like any other event.
constexpr RecoveryStatement RECOVERY_STATEMENTS[] = {
    {"INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, title, text, status, payload_json) "
     "SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' "
     "|| substr('89AB', 1 + (abs(random()) % 4), 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))), "
     "id, (SELECT COALESCE(MAX(sequence), 0) + 1 FROM agent_run_events WHERE run_id = agent_runs.id), ?, "
     "'runtime', 'The application stopped before this run completed.', 'The application stopped before this run "
     "completed.', 'interrupted', "
     "'{\"reason\":\"application-stopped\"}' FROM agent_runs WHERE status IN ('queued', 'preparing', 'running')",
     1},
    {"UPDATE agent_runs SET status = 'failed', pid = NULL, exit_code = NULL, finished_at = COALESCE(finished_at, ?), "
     "unread = 1 WHERE status IN ('queued', 'preparing', 'running')",
     1},
    {"UPDATE foundry_verifications SET status = 'cancelled', finished_at = COALESCE(finished_at, ?) "
     "WHERE status = 'running'",
     1},
    {"UPDATE foundry_check_results SET status = 'cancelled', finished_at = COALESCE(finished_at, ?) "
     "WHERE status = 'running'",
     1},
    {"UPDATE team_runs SET status = 'failed', error = 'The application stopped before this team run completed.', "
     "updated_at = ?, completed_at = COALESCE(completed_at, ?) "
     "WHERE status IN ('planning', 'executing', 'integrating', 'synthesizing', 'verifying')",
     2},
    {"UPDATE workspace_threads SET status = 'stopped', error = 'The previous desktop session ended while this thread "
     "was running. Send another message to continue.', updated_at = ? WHERE archived_at IS NULL AND status IN "
     "('starting', 'running', 'waiting-input')",
     1},
};

}  // namespace

Result<void, StorageError> recover_interrupted_work(Database& database, const std::string& now)
{
    auto guard = TRY(lock_storage(database));
    return with_transaction(*guard, [&](Connection& connection) -> Result<void, StorageError> {
        for (const auto& recovery : RECOVERY_STATEMENTS) {
            auto statement = TRY(connection.prepare(recovery.sql));
            for (int parameter = 1; parameter <= recovery.timestamp_parameters; ++parameter)
                statement.bind(parameter, now);
            TRY(statement.run());
        }
        return {};
    });
}

}  // namespace qm
