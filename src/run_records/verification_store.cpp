/*
 * Keeps a run's verification in two tables: one row for the verification and one for each check.
 * replace_verification starts afresh by deleting and inserting the rows of both; the functions
 * after it only update rows already there, so it has to run first for a run. Functions taking a
 * Database hold the lock from lock_storage while their local `storage` lives. load_verification
 * takes a bare Connection instead, which lets replace_verification read its own result back under
 * the lock it already holds.
 */
#include "run_records/verification_store.h"

#include "common/time.h"
#include "storage/database.h"

namespace qm {

// The SQL in this file also spells several of these names as literals ('running', 'not-run',
// 'stale', 'passed', 'failed', 'cancelled'), so renaming one here means changing those statements
// and the rows already stored. The return after the switch covers a value outside the enumerators;
// with no default case, a compiler can still warn about an enumerator that was forgotten.
std::string_view verification_status_string(VerificationStatus status)
{
    switch (status) {
    case VerificationStatus::not_run: return "not-run";
    case VerificationStatus::running: return "running";
    case VerificationStatus::passed: return "passed";
    case VerificationStatus::failed: return "failed";
    case VerificationStatus::stale: return "stale";
    case VerificationStatus::cancelled: return "cancelled";
    }
    return "not-run";
}

// Reads the verification row first and stops with nullopt when there is none, so check rows are
// looked up only for a run that has a verification. Stored text that cannot be mapped ends the
// whole load with an error instead of giving a partial result.
Result<std::optional<RunVerification>, StorageError> load_verification(Connection& connection, std::string_view run_id)
{
    auto row = TRY(connection.prepare_cached(
        "SELECT run_id, status, fingerprint, started_at, finished_at FROM foundry_verifications WHERE run_id = ?"));
    row.bind(1, run_id);
    if (!TRY(row.step()))
        return std::nullopt;
    auto verification = TRY(map_verification_row(row).map_error(as_stored_text_error));
    // Ordering by rowid gives the checks back in the order replace_verification inserted them,
    // which is the order of the caller's vector.
    auto checks = TRY(connection.prepare_cached(
        "SELECT run_id, check_id, label, command, required, status, started_at, finished_at, exit_code, "
        "duration_ms, output FROM foundry_check_results WHERE run_id = ? ORDER BY rowid ASC"));
    checks.bind(1, run_id);
    // map_check_row yields a pair; only its second part, the check, is kept, as the query has
    // already fixed the run.
    while (TRY(checks.step()))
        verification.checks.push_back(TRY(map_check_row(checks).map_error(as_stored_text_error)).second);
    return verification;
}

Result<RunVerification, StorageError> replace_verification(Database& database, const std::string& run_id,
                                                           const std::string& fingerprint,
                                                           const std::vector<VerificationCheck>& checks)
{
    auto storage = TRY(lock_storage(database));
    // Taken once, before the transaction.
    auto now = now_rfc3339();
    TRY(with_transaction(*storage, [&](Connection& connection) -> Result<void, StorageError> {
        // The check rows are deleted before the verification row and inserted after it, so at no
        // step do checks exist without their verification. Any TRY that fails in the lambda
        // returns its error to with_transaction, so a half-replaced verification is not reported
        // as a success.
        auto delete_checks = TRY(connection.prepare("DELETE FROM foundry_check_results WHERE run_id = ?"));
        delete_checks.bind(1, run_id);
        TRY(delete_checks.run());
        auto delete_row = TRY(connection.prepare("DELETE FROM foundry_verifications WHERE run_id = ?"));
        delete_row.bind(1, run_id);
        TRY(delete_row.run());
        auto insert = TRY(connection.prepare(
            "INSERT INTO foundry_verifications (run_id, status, fingerprint, started_at, finished_at) "
            "VALUES (?, 'running', ?, ?, NULL)"));
        insert.bind(1, run_id).bind(2, fingerprint).bind(3, now);
        TRY(insert.run());
        // Each check starts as 'not-run' with no times, exit code or duration and with empty
        // output; any result carried by the passed-in VerificationCheck is ignored.
        for (const auto& check : checks) {
            auto row = TRY(connection.prepare(
                "INSERT INTO foundry_check_results (run_id, check_id, label, command, required, status, started_at, "
                "finished_at, exit_code, duration_ms, output) VALUES (?, ?, ?, ?, ?, 'not-run', NULL, NULL, NULL, "
                "NULL, '')"));
            row.bind(1, run_id)
                .bind(2, check.id)
                .bind(3, check.label)
                .bind(4, check.command)
                .bind(5, check.required ? 1 : 0);
            TRY(row.run());
        }
        return {};
    }));
    // Read back while `storage` still holds the lock, so no other holder of the lock can change
    // the rows between the commit and this read.
    auto loaded = TRY(load_verification(*storage, run_id));
    // The row was inserted just above, so finding none is treated as an error rather than as an
    // ordinary absence.
    if (!loaded)
        return tl::unexpected(StorageError::validation());
    return std::move(*loaded);
}

// Clears what an earlier run of the same check left behind, so that a running check never shows an
// old exit code, duration or output beside its new start time.
Result<void, StorageError> mark_check_running(Database& database, const std::string& run_id,
                                              const std::string& check_id)
{
    auto storage = TRY(lock_storage(database));
    auto update = TRY(storage->prepare_cached(
        "UPDATE foundry_check_results SET status = 'running', started_at = ?, finished_at = NULL, exit_code = NULL, "
        "duration_ms = NULL, output = '' WHERE run_id = ? AND check_id = ?"));
    update.bind(1, now_rfc3339()).bind(2, run_id).bind(3, check_id);
    return update.run();
}

// Leaves started_at alone, so the start written by mark_check_running survives. Label, command and
// required flag in the outcome are not written either; those stay as replace_verification stored
// them.
Result<void, StorageError> record_check_result(Database& database, const std::string& run_id,
                                               const VerificationCheckOutcome& outcome)
{
    auto storage = TRY(lock_storage(database));
    auto update = TRY(storage->prepare_cached(
        "UPDATE foundry_check_results SET status = ?, finished_at = ?, exit_code = ?, duration_ms = ?, output = ? "
        "WHERE run_id = ? AND check_id = ?"));
    update.bind(1, verification_status_string(outcome.status)).bind(2, now_rfc3339());
    // A check that ended without an exit code gets NULL, which keeps it distinct from one that
    // exited with 0.
    if (outcome.exit_code)
        update.bind(3, *outcome.exit_code);
    else
        update.bind(3, std::nullopt);
    update.bind(4, outcome.duration_ms).bind(5, outcome.output).bind(6, run_id).bind(7, outcome.check_id);
    return update.run();
}

// Writes finished_at on each call whatever the status, and leaves the check rows untouched. The
// 'running' state with a NULL finished_at comes from replace_verification, not from here.
Result<void, StorageError> set_verification_status(Database& database, const std::string& run_id,
                                                   VerificationStatus status)
{
    auto storage = TRY(lock_storage(database));
    auto update = TRY(
        storage->prepare_cached("UPDATE foundry_verifications SET status = ?, finished_at = ? WHERE run_id = ?"));
    update.bind(1, verification_status_string(status)).bind(2, now_rfc3339()).bind(3, run_id);
    return update.run();
}

Result<void, StorageError> mark_verification_stale(Database& database, std::string_view run_id)
{
    auto storage = TRY(lock_storage(database));
    auto now = now_rfc3339();
    return with_transaction(*storage, [&](Connection& connection) -> Result<void, StorageError> {
        // COALESCE keeps an end time that is already there: a verification finished at 10:00 and
        // marked stale at 10:05 still says 10:00, while one with NULL gets 10:05.
        auto verification = TRY(connection.prepare_cached(
            "UPDATE foundry_verifications SET status = 'stale', finished_at = COALESCE(finished_at, ?) "
            "WHERE run_id = ?"));
        verification.bind(1, now).bind(2, run_id);
        TRY(verification.run());
        // Checks that are 'not-run' or 'running' hold no finished result that could go out of
        // date, so they keep their status; the verification row above turns stale whatever its
        // status was.
        auto checks = TRY(
            connection.prepare_cached("UPDATE foundry_check_results SET status = 'stale' "
                                      "WHERE run_id = ? AND status IN ('passed', 'failed', 'cancelled')"));
        checks.bind(1, run_id);
        return checks.run();
    });
}

}  // namespace qm
