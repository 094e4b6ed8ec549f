#pragma once
// The stored evidence that an agent run's worktree passes the project's own
// checks: planning them, running them one after another through the process
// runner with their time limits, and keeping one verification row and one
// row per check. Cancelling stops the running check's process group.

#include "common/command_error.h"
#include "common/result.h"
#include "process/process.h"
#include "run_records/lifecycle_batch.h"
#include "storage/storage_error.h"
#include "team_runs/active_team_runs.h"
#include "team_runs/foundry_check_plan.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Database;

// The agent runs under verification, each with the flag that cancels it:
// the same shape as the team runs' registry, a separate instance.
using ActiveFoundryVerificationRegistry = ActiveTeamRuns;

inline constexpr std::size_t FOUNDRY_OUTPUT_LIMIT = 524'288;
inline constexpr std::uintmax_t PACKAGE_JSON_LIMIT = 4'194'304;

// What the verification commands need of the application.
class FoundryServices {
public:
    virtual ~FoundryServices() = default;
    virtual Database& database() = 0;
    virtual ActiveFoundryVerificationRegistry& foundry_verifications() = 0;
    virtual Result<boost::json::value, CommandError> agent_command_snapshot_reply(const std::string& workspace_id) = 0;
};

struct FoundryCheckOutcome {
    std::string check_id;
    std::string label;
    std::string command;
    bool required = true;
    FoundryStatus status = FoundryStatus::not_run;
    std::optional<std::int64_t> exit_code;
    std::int64_t duration_ms = 0;
    std::string output;
};

struct FoundryExecutionReport {
    std::vector<FoundryCheckOutcome> outcomes;
    FoundryStatus status = FoundryStatus::not_run;
};

// Runs the plan's checks in order in the worktree; a failure only when the
// plan is refused or the worktree is not a directory.
Result<FoundryExecutionReport, std::string> execute_foundry_plan(const FoundryExecutionPlan& plan,
                                                                 const std::filesystem::path& worktree,
                                                                 const CancelFlag& cancel);

// stdout, a line feed when both are non-empty, stderr; cut on a character
// boundary with a note so that it never exceeds 524,288 bytes.
std::string combine_check_output(std::string_view standard_output, std::string_view standard_error);

std::string_view foundry_status_string(FoundryStatus status);

// ---- store ----
Result<FoundryVerification, StorageError> replace_foundry_verification(Database& database, const std::string& run_id,
                                                                       const std::string& fingerprint,
                                                                       const std::vector<FoundryCheckSpec>& checks);
Result<void, StorageError> mark_foundry_check_running(Database& database, const std::string& run_id,
                                                      const std::string& check_id);
Result<void, StorageError> record_foundry_check_result(Database& database, const std::string& run_id,
                                                       const FoundryCheckOutcome& outcome);
Result<void, StorageError> set_foundry_verification_status(Database& database, const std::string& run_id,
                                                           FoundryStatus status);

// ---- command bodies ----
Result<boost::json::value, CommandError> run_foundry_verification(FoundryServices& services,
                                                                  const std::string& run_id);
Result<boost::json::value, CommandError> cancel_foundry_verification(FoundryServices& services,
                                                                     const std::string& run_id);

}  // namespace qm
