#pragma once
// The stored evidence that an agent run's worktree passes the project's own
// checks: planning them, running them one after another through the process
// runner with their time limits, and keeping one verification row and one
// row per check. Cancelling stops the running check's process group.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/result.h"
#include "process/process.h"
#include "run_records/lifecycle_batch.h"
#include "run_records/verification_store.h"
#include "storage/storage_error.h"
#include "team_runs/active_team_runs.h"
#include "team_runs/check_plan.h"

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
using ActiveVerificationRegistry = ActiveTeamRuns;

inline constexpr std::size_t CHECK_OUTPUT_LIMIT = 524'288;
inline constexpr std::uintmax_t PACKAGE_JSON_LIMIT = 4'194'304;

// What the verification commands need of the application.
class VerificationServices {
public:
    virtual ~VerificationServices() = default;
    virtual Database& database() = 0;
    virtual ActiveVerificationRegistry& active_verifications() = 0;
    virtual Result<boost::json::value, CommandError> agent_command_snapshot_reply(const std::string& workspace_id,
                                                                                  DocumentForm form) = 0;
};

struct VerificationReport {
    std::vector<VerificationCheckOutcome> outcomes;
    VerificationStatus status = VerificationStatus::not_run;
};

// Runs the plan's checks in order in the worktree; a failure only when the
// plan is refused or the worktree is not a directory.
Result<VerificationReport, std::string> execute_verification_plan(const VerificationPlan& plan,
                                                                  const std::filesystem::path& worktree,
                                                                  const CancelFlag& cancel);

// stdout, a line feed when both are non-empty, stderr; cut on a character
// boundary with a note so that it never exceeds 524,288 bytes.
std::string combine_check_output(std::string_view standard_output, std::string_view standard_error);

// ---- command bodies ----
Result<boost::json::value, CommandError> run_verification(VerificationServices& services, const std::string& run_id,
                                                          DocumentForm form);
Result<boost::json::value, CommandError> cancel_verification(VerificationServices& services, const std::string& run_id,
                                                             DocumentForm form);

}  // namespace qm
