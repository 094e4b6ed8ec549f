#pragma once
// The team-run commands: starting a run, the user's decisions on it (cancel,
// clean up, remove, accept a partial result, retry, confirm or reject the
// review, apply), looking into its integration worktree (review, one file,
// one diff), its pull request, and the verification of agent runs. Each
// answers with the desktop snapshot or its own reply, or a fixed command
// error.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/record.h"
#include "common/result.h"
#include "git/github_cli.h"
#include "run_review/review_commands.h"
#include "run_review/run_files.h"
#include "team_runs/team_run_record.h"

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

class TeamRunServices;

struct TeamRunIdRequest {
    std::string run_id;
};
BOOST_DESCRIBE_STRUCT(TeamRunIdRequest, (), (run_id))

struct RejectTeamReviewRequest {
    std::string run_id;
    std::string feedback;
};
BOOST_DESCRIBE_STRUCT(RejectTeamReviewRequest, (), (run_id, feedback))

struct StartTeamRunRequest {
    std::string team_id;
    std::string prompt;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(StartTeamRunRequest, (), (team_id, prompt, workspace_id))

using TeamCommandResult = Result<boost::json::value, CommandError>;

TeamCommandResult start_team_run(TeamRunServices& services, const StartTeamRunRequest& request, DocumentForm form);
TeamCommandResult cancel_team_run(TeamRunServices& services, const TeamRunIdRequest& request, DocumentForm form);
TeamCommandResult cleanup_team_run(TeamRunServices& services, const TeamRunIdRequest& request, DocumentForm form);
TeamCommandResult remove_team_run(TeamRunServices& services, const TeamRunIdRequest& request, DocumentForm form);
TeamCommandResult accept_blocked_team_result(TeamRunServices& services, const TeamRunIdRequest& request,
                                             DocumentForm form);
TeamCommandResult retry_blocked_team_run(TeamRunServices& services, const TeamRunIdRequest& request, DocumentForm form);
TeamCommandResult confirm_team_review(TeamRunServices& services, const TeamRunIdRequest& request, DocumentForm form);
TeamCommandResult reject_team_review(TeamRunServices& services, const RejectTeamReviewRequest& request,
                                     DocumentForm form);
Result<RunApplyReply, CommandError> apply_team_run(TeamRunServices& services, const TeamRunIdRequest& request,
                                                   DocumentForm form);

Result<RunReview, CommandError> review_team_run(TeamRunServices& services, const run_records::RunIdRequest& request);
Result<WorkspaceFileContent, CommandError> get_team_run_file(TeamRunServices& services, const RunFileRequest& request);
Result<RunDiff, CommandError> get_team_run_diff(TeamRunServices& services, const RunPathRequest& request);
// The published pull request beside the desktop snapshot.
struct TeamRunPullRequestReply {
    GitHubPullRequest pull_request;
    WrittenSnapshotDocument snapshot;
};
BOOST_DESCRIBE_STRUCT(TeamRunPullRequestReply, (), (pull_request, snapshot))

Result<TeamRunPullRequestReply, CommandError> create_team_run_pull_request(TeamRunServices& services,
                                                                           const TeamRunIdRequest& request,
                                                                           DocumentForm form);
TeamCommandResult run_foundry_verification(TeamRunServices& services, const run_records::RunIdRequest& request,
                                           DocumentForm form);
TeamCommandResult cancel_foundry_verification(TeamRunServices& services, const run_records::RunIdRequest& request,
                                              DocumentForm form);

// The run of a command's request: a UUID-shaped id (else INVALID_ARGUMENT),
// looked up as sent (NOT_FOUND when no run has it), store failures mapped.
Result<TeamRun, CommandError> load_team_run_for_command(Database& database, const std::string& run_id);

// Both sides of one path: the integration worktree and the workspace. A side
// that does not have the path reads as empty; neither having it fails.
Result<RunDiff, RunReviewError> build_team_run_diff(const std::filesystem::path& integration_worktree,
                                                    const std::filesystem::path& workspace_root, std::string_view path);

// The repair request appended to a work item's instructions after a
// rejected review, within a 12,000-byte budget cut at a character boundary.
std::string repaired_instructions(std::string_view instructions, std::string_view trimmed_feedback);

// "Partial result ready for review. C work item(s) integrated successfully;
// S blocked work item(s) omitted from this handoff."
std::string partial_review_summary(std::size_t completed, std::size_t skipped);

}  // namespace qm
