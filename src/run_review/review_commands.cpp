/*
 * Answers the commands on a finished run: show its review, a file or a diff, apply its changes to
 * the workspace, or send a failed check back to the agent. Each loads the run's context by id
 * first and works from that. Review, apply and repair refresh the verification's staleness before
 * relying on it. Apply is the one that changes the workspace, and goes through a checkpoint and a
 * recorded operation; settle_interrupted_run_applies is its counterpart at start-up.
 */
#include "run_review/review_commands.h"

#include "agents/agent_errors.h"
#include "common/disk_full.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "git/git_errors.h"
#include "run_review/apply_checkpoint.h"
#include "run_review/change_operations.h"
#include "run_review/run_context.h"
#include "run_review/run_evidence.h"
#include "run_review/run_files.h"
#include "run_review/run_review.h"

#include <boost/json/value.hpp>

#include <sys/stat.h>

namespace qm {

namespace {

namespace fs = std::filesystem;

// The kind and message go to the log only; the caller gets the same general error for every review
// failure.
CommandError review_failure(const RunReviewError& error, std::string_view what)
{
    qm::log::warnf("{} failed: kind {}{}{}", what, static_cast<int>(error.kind), error.message ? ": " : "",
                   error.message ? error.message : "");
    return AGENT_OPERATION_FAILED;
}

// The states in which repair accepts a run. Apply is stricter and takes only `completed`.
bool is_finished(AgentRunStatus status)
{
    return status == AgentRunStatus::hibernated || status == AgentRunStatus::completed ||
           status == AgentRunStatus::failed || status == AgentRunStatus::cancelled;
}

GitWorkspace git_workspace_of(const WorkspaceSummary& summary)
{
    return GitWorkspace{summary.id,
                        summary.path,
                        summary.branch,
                        summary.head_commit,
                        summary.dirty_files,
                        summary.is_git_repository,
                        summary.repository_path};
}

// Ids shorter than eight characters come back whole, since substr stops at the end.
std::string short_id_prefix(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace

Result<RunReview, CommandError> review_agent_run(RunReviewServices& services, const run_records::RunIdRequest& request)
{
    auto context = TRY(run_records::load_agent_run_context(services.database(), request.run_id));
    // Comes before the review is built, so that evidence the worktree has outgrown is not shown as
    // current.
    TRY(refresh_verification_staleness(services.database(), context.run));
    auto review = build_run_review(context.run);
    if (!review)
        return tl::unexpected(review_failure(review.error(), "run review"));
    return std::move(*review);
}

Result<WorkspaceFileContent, CommandError> get_agent_run_file(RunReviewServices& services,
                                                              const RunFileRequest& request)
{
    auto context = TRY(run_records::load_agent_run_context(services.database(), request.run_id));
    auto reply = run_file_content_reply(context.run.worktree_path, request.relative_path);
    if (!reply)
        return tl::unexpected(review_failure(reply.error(), "run file"));
    return std::move(*reply);
}

Result<RunDiff, CommandError> get_agent_run_diff(RunReviewServices& services, const RunPathRequest& request)
{
    auto context = TRY(run_records::load_agent_run_context(services.database(), request.run_id));
    // The diff is built from the run's header and the one requested path, without building the
    // full review.
    auto diff = build_run_diff(run_review_header(context.run), request.path);
    if (!diff)
        return tl::unexpected(review_failure(diff.error(), "run diff"));
    return std::move(*diff);
}

// Runs its checks from cheap to costly and changes nothing in the workspace until a checkpoint
// exists and the operation is recorded. After that point, each way out of the function first
// closes the operation.
Result<RunApplyReply, CommandError> apply_agent_run(RunReviewServices& services, const ApplyRunRequest& request,
                                                    DocumentForm form)
{
    auto context = TRY(run_records::load_agent_run_context(services.database(), request.run_id));
    auto& run = context.run;
    // applied_at stops a second apply of the same run, and cleaned_at one whose worktree was
    // cleaned up.
    if (run.status != AgentRunStatus::completed || run.applied_at || run.cleaned_at)
        return tl::unexpected(AGENT_INVALID_STATE);
    if (!request.allow_unverified) {
        // The evidence counts only while it still describes the worktree.
        TRY(refresh_verification_staleness(services.database(), run));
        // Tested after the refresh, so a verification that passed but has since become stale is
        // refused like a missing one. allow_unverified skips both steps.
        if (!run.verification || run.verification->status != VerificationStatus::passed)
            return tl::unexpected(VERIFICATION_REQUIRED);
    }

    // An apply carries what the review shows, so what the review refuses (an
    // untracked link that leads out of the worktree, …) is refused here too,
    // before the workspace is touched.
    if (auto review = build_run_review(run); !review)
        return tl::unexpected(review_failure(review.error(), "run review before apply"));

    // The run's paths are relative to its repository's top, so they land at
    // the top of the workspace's repository even when the workspace is a
    // folder inside it.
    auto target = git_toplevel(context.workspace.path, new_cancel_flag());
    if (!target)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    auto workspace = git_workspace_of(context.workspace);
    // The label carries a shortened id: a run 1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed gives "Before
    // applying agent run 1b9d6bcd".
    auto checkpoint = create_apply_checkpoint(workspace, "Before applying agent run " + short_id_prefix(run.id),
                                              new_cancel_flag());
    if (!checkpoint) {
        qm::log::warnf("apply of run {}: checkpoint not created", run.id);
        // Lack of space can show in the error's own flag or in the state of the target folder;
        // there is no git output to pass on here, hence the empty first argument.
        return tl::unexpected(checkpoint.error().disk_full || failed_for_want_of_space({}, *target)
                                  ? AGENT_OPERATION_DISK_FULL
                                  : AGENT_OPERATION_FAILED);
    }

    // Recorded before the workspace changes: an apply cut off before it is
    // marked is undone at the next start (settle_interrupted_run_applies).
    auto operation = begin_change_operation(services.database(),
                                            {ChangeKind::run_apply, run.id, context.workspace.id, checkpoint->id});
    if (!operation)
        return tl::unexpected(command_error_from_storage_error(operation.error()));
    // A failure to close is logged and does not fail the command. If the row stays, the next start
    // finds applied_at set for a marked run and removes the row without touching the workspace.
    auto close_operation = [&] {
        if (auto ended = end_change_operation(services.database(), *operation); !ended)
            qm::log::warnf("apply of run {}: its operation could not be closed: {}", run.id,
                           ended.error().debug_string());
    };

    WorktreeChangeSource source{run.id,         run.base_commit, run.branch_name, run.worktree_path,
                                run.applied_at, run.cleaned_at};
    // A request that names no strategy gets `abort`.
    auto outcome = apply_worktree_changes(source, *target, request.conflict_strategy.value_or(ConflictStrategy::abort),
                                          new_cancel_flag(), std::nullopt);
    if (!outcome) {
        close_operation();
        const auto& failure = outcome.error();
        qm::log::warnf("apply of run {} failed (kind {}): {}", run.id, static_cast<int>(failure.kind),
                       failure.failure.output.stderr_text);
        return tl::unexpected(is_disk_full_error(failure.error) ||
                                      failed_for_want_of_space(failure.failure.output.stderr_text, *target)
                                  ? AGENT_OPERATION_DISK_FULL
                                  : AGENT_OPERATION_FAILED);
    }
    // An "empty" outcome is marked as applied too, so a run with nothing to carry over cannot be
    // applied again. Any other outcome leaves applied_at unset, and the run can be applied later,
    // for example with another conflict strategy.
    if (outcome->outcome == "applied" || outcome->outcome == "empty") {
        auto marked = mark_agent_run_applied(services.database(), run.id);
        if (!marked) {
            close_operation();
            return tl::unexpected(command_error_from_storage_error(marked.error()));
        }
    }
    // Must follow the marking. Were the operation closed first, an interruption between the two
    // would leave a changed workspace, an unmarked run and no row to settle it by.
    close_operation();
    // Uses the outcome and conflicts before the reply below moves them away.
    run_records::record_run_applied_event(services.database(), context, outcome->outcome, outcome->conflicts);
    auto snapshot = TRY(services.agent_command_snapshot_reply(context.workspace.id, form));
    return RunApplyReply{std::move(outcome->conflicts), std::move(outcome->outcome), {std::move(snapshot)}};
}

Result<JsonReplyText, CommandError> repair_agent_run(RunReviewServices& services, const RepairRunRequest& request,
                                                     DocumentForm form)
{
    // Malformed ids are refused before the database is read.
    if (!parse_uuid(request.run_id) || !is_valid_check_id(request.check_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto context = TRY(run_records::load_agent_run_context(services.database(), request.run_id));
    auto& run = context.run;
    if (!is_finished(run.status) || run.cleaned_at)
        return tl::unexpected(AGENT_INVALID_STATE);
    TRY(refresh_verification_staleness(services.database(), run));
    if (!run.verification)
        return tl::unexpected(AGENT_INVALID_STATE);
    // Points into the checks held by `context`, which lives until the function returns, so it is
    // still valid when the prompt is built. It stays null when no check has the requested id.
    const VerificationCheck* failed = nullptr;
    for (const auto& check : run.verification->checks)
        if (check.id == request.check_id)
            failed = &check;
    if (!failed || failed->status != VerificationStatus::failed)
        return tl::unexpected(AGENT_INVALID_STATE);
    // This check is never handed to the agent, even when it failed; the caller is told that a
    // person has to look at it.
    if (failed->id == "dependencies")
        return tl::unexpected(MANUAL_REVIEW_REQUIRED);
    return services.reply_to_agent_run(run.id, repair_prompt(*failed), form);
}

// Supplies only the `completed` test and no `restored` callback: an apply that was cut off never
// got its applied_at, so the run's own record needs no correction once the workspace is back.
std::size_t settle_interrupted_run_applies(Database& database)
{
    ChangeSettling settling;
    settling.completed = [&database](const std::string& run_id) {
        // A run that can no longer be read is left as it is.
        auto loaded = run_records::load_agent_run_context(database, run_id);
        // A run with applied_at set had its changes marked, so its workspace keeps them; one
        // without it is put back to the checkpoint.
        return !loaded || loaded->run.applied_at.has_value();
    };
    return settle_change_operations(database, ChangeKind::run_apply, settling);
}

}  // namespace qm
