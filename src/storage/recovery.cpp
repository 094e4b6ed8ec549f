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
constexpr RecoveryStatement RECOVERY_STATEMENTS[] = {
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
