// The commands that look into a team run's integration worktree, publish it
// as a pull request, and verify agent runs.

#include "team_runs/team_run_commands.h"

#include "agent_commands/agent_commands.h"
#include "agents/agent_errors.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "run_review/run_context.h"
#include "run_review/run_review.h"
#include "runs/run_frame.h"
#include "storage/storage_error.h"
#include "team_runs/team_run_pull_request.h"
#include "team_runs/team_run_record.h"
#include "team_runs/team_run_services.h"
#include "team_runs/verification.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qm {

namespace {

Result<TeamRun, CommandError> load_checked_run(TeamRunServices& services, const std::string& run_id)
{
    return load_team_run_for_command(services.database(), run_id);
}

// White space alone counts as blank, so a stored path of spaces is refused like a missing one.
bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

// Covers the time before and after the user's confirmation, so the result can still be looked at
// until it is applied.
bool under_review(const TeamRun& run)
{
    return run.status == TeamRunStatus::awaiting_review || run.status == TeamRunStatus::ready_to_apply;
}

// The kind and the optional message are logged, since the caller receives the same fixed error for
// them all. The message may be null and is then left out.
CommandError review_failure(const RunReviewError& error, std::string_view what)
{
    qm::log::warnf("team {} failed: kind {}{}{}", what, static_cast<int>(error.kind), error.message ? ": " : "",
                   error.message ? error.message : "");
    return AGENT_OPERATION_FAILED;
}

// A side that cannot be found counts as empty text.
Result<RunFileBytes, RunReviewError> read_side(const std::filesystem::path& root, std::string_view path,
                                               bool& available)
{
    auto read = read_run_worktree_file(root, path);
    // Unavailable alone turns into an empty side. Other errors are passed on, so a file that
    // exists but cannot be read does not appear as deleted.
    if (!read && read.error().kind == RunReviewError::Kind::Unavailable) {
        available = false;
        return RunFileBytes{};
    }
    available = true;
    return read;
}

}  // namespace

Result<RunDiff, RunReviewError> build_team_run_diff(const std::filesystem::path& integration_worktree,
                                                    const std::filesystem::path& workspace_root, std::string_view path)
{
    // Rejected before either root is read, so that a bad path reaches neither the worktree nor the
    // workspace.
    if (!validate_run_relative_path(path))
        return tl::unexpected(RunReviewError{RunReviewError::Kind::InvalidPath, nullptr});
    bool run_available = false;
    bool base_available = false;
    auto run_side = TRY(read_side(integration_worktree, path, run_available));
    auto base_side = TRY(read_side(workspace_root, path, base_available));
    // One missing side is an ordinary diff: a file the team added has empty base text, and one it
    // deleted has empty run text.
    if (!run_available && !base_available)
        return tl::unexpected(RunReviewError{RunReviewError::Kind::Unavailable,
                                             "That file is not available in the team result or current workspace."});
    RunDiff diff;
    // One binary side is enough to leave both texts empty. If an image replaces a text file, the
    // reply carries the flag and no content.
    diff.binary = run_side.binary || base_side.binary;
    if (!diff.binary) {
        // The lossy conversion lets text with invalid UTF-8 still be shown instead of failing the
        // diff.
        diff.base_content = utf8_lossy(base_side.bytes);
        diff.run_content = utf8_lossy(run_side.bytes);
    }
    diff.language = language_for_path(path);
    diff.path = std::string(path);
    return diff;
}

Result<RunReview, CommandError> review_team_run(TeamRunServices& services, const run_records::RunIdRequest& request)
{
    auto run = TRY(load_checked_run(services, request.run_id));
    if (!under_review(run) || is_blank(run.integration_worktree_path) || is_blank(run.integration_base_commit))
        return tl::unexpected(AGENT_INVALID_STATE);
    RunReviewSource source;
    source.run_id = run.id;
    source.base_commit = *run.integration_base_commit;
    source.worktree_path = *run.integration_worktree_path;
    // The review source expects the status of a single agent run, which an integration worktree
    // does not have, so a fixed completed status stands for the finished integration.
    source.status = AgentRunStatus::completed;
    auto review = build_worktree_review(source);
    if (!review)
        return tl::unexpected(review_failure(review.error(), "run review"));
    return std::move(*review);
}

Result<WorkspaceFileContent, CommandError> get_team_run_file(TeamRunServices& services, const RunFileRequest& request)
{
    // Both parts of the request are checked before the run is loaded, so a bad path is an invalid
    // argument whatever state the run is in.
    if (!parse_uuid(request.run_id) || !validate_run_relative_path(request.relative_path))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto run = TRY(load_checked_run(services, request.run_id));
    if (!under_review(run) || is_blank(run.integration_worktree_path))
        return tl::unexpected(AGENT_INVALID_STATE);
    auto reply = run_file_content_reply(*run.integration_worktree_path, request.relative_path);
    if (!reply)
        return tl::unexpected(review_failure(reply.error(), "run file"));
    return std::move(*reply);
}

// Compares the integration worktree with the workspace as it is now, not with the base commit, so
// edits made in the workspace since the run began show up too.
Result<RunDiff, CommandError> get_team_run_diff(TeamRunServices& services, const RunPathRequest& request)
{
    if (!parse_uuid(request.run_id) || !validate_run_relative_path(request.path))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto run = TRY(load_checked_run(services, request.run_id));
    auto workspace = TRY(load_workspace_for_agent_request(services.runs(), run.workspace_id));
    // The run's status plays no part here; the recorded worktree is what the comparison needs.
    if (!run.integration_worktree_path)
        return tl::unexpected(AGENT_INVALID_STATE);
    auto diff = build_team_run_diff(*run.integration_worktree_path, workspace.path, request.path);
    if (!diff)
        return tl::unexpected(review_failure(diff.error(), "run diff"));
    return std::move(*diff);
}

Result<TeamRunPullRequestReply, CommandError> create_team_run_pull_request(TeamRunServices& services,
                                                                           const TeamRunIdRequest& request,
                                                                           DocumentForm form)
{
    auto run = TRY(load_checked_run(services, request.run_id));
    // A pull request may be made before or after the changes are applied locally. The team must
    // have GitHub enabled, and the base commit must look like a commit id before it is passed on.
    if ((run.status != TeamRunStatus::ready_to_apply && run.status != TeamRunStatus::completed) || !run.team.github ||
        !run.team.github->enabled || !run.integration_worktree_path || !run.integration_base_commit ||
        !is_commit_id_text(*run.integration_base_commit))
        return tl::unexpected(AGENT_INVALID_STATE);
    auto worktree = TRY(parse_absolute_request_path(*run.integration_worktree_path));
    TeamPullRequestInput input;
    input.run_id = run.id;
    input.prompt = run.prompt;
    // A run without a plan falls back to its prompt as the summary.
    input.summary = run.plan ? run.plan->summary : run.prompt;
    input.team_name = run.team.name;
    input.repository = run.team.github->repository;
    input.worktree = worktree;
    input.base_commit = *run.integration_base_commit;
    // Published before the snapshot is taken, so that a failed publication ends the command
    // without a reply.
    auto pull_request = TRY(publish_team_pull_request(input));
    auto snapshot = TRY(services.agent_command_snapshot_reply(run.workspace_id, form));
    return TeamRunPullRequestReply{std::move(pull_request), {std::move(snapshot)}};
}

// The id names an agent run and not a team run, so no team run is loaded here and run_verification
// gets the id as sent.
TeamCommandResult run_foundry_verification(TeamRunServices& services, const run_records::RunIdRequest& request,
                                           DocumentForm form)
{
    return run_verification(services, request.run_id, form);
}

TeamCommandResult cancel_foundry_verification(TeamRunServices& services, const run_records::RunIdRequest& request,
                                              DocumentForm form)
{
    return cancel_verification(services, request.run_id, form);
}

}  // namespace qm
