#pragma once
// The one store of `foundry_verifications` and `foundry_check_results`: a
// run's verification row and one row per check, loaded, replaced at the start
// of a verification, updated as the checks run, and marked stale when the
// worktree changed under a finished verification. The verification engine
// (team_runs) and the review (run_review) both call it. Start-up recovery
// (src/storage) cancels what a crash left running.
//
// Functions that take a Database take the store lock for one statement or
// one short transaction; those that take a Connection expect the caller to
// hold it.

#include "common/result.h"
#include "run_records/run_record.h"
#include "storage/storage_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

// One check as it ran.
struct VerificationCheckOutcome {
    std::string check_id;
    std::string label;
    std::string command;
    bool required = true;
    VerificationStatus status = VerificationStatus::not_run;
    std::optional<std::int64_t> exit_code;
    std::int64_t duration_ms = 0;
    std::string output;
};

// The stored name of the status ("not-run", "running", …).
std::string_view verification_status_string(VerificationStatus status);

// None when the run has no verification row.
Result<std::optional<RunVerification>, StorageError> load_verification(Connection& connection, std::string_view run_id);

// Replaces the run's verification, in one transaction, by a running one with
// the given checks (their id, label, command and required flag), none run
// yet; answers it as stored.
Result<RunVerification, StorageError> replace_verification(Database& database, const std::string& run_id,
                                                           const std::string& fingerprint,
                                                           const std::vector<VerificationCheck>& checks);
Result<void, StorageError> mark_check_running(Database& database, const std::string& run_id,
                                              const std::string& check_id);
Result<void, StorageError> record_check_result(Database& database, const std::string& run_id,
                                               const VerificationCheckOutcome& outcome);
Result<void, StorageError> set_verification_status(Database& database, const std::string& run_id,
                                                   VerificationStatus status);
// Marks the verification and its finished checks stale in one transaction.
Result<void, StorageError> mark_verification_stale(Database& database, std::string_view run_id);

}  // namespace qm
