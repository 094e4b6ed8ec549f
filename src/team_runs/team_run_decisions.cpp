// The commands that start a team run and carry the user's decisions on it.

#include "team_runs/team_run_commands.h"

#include "agents/agent_errors.h"
#include "common/log.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/time.h"
#include "common/uuid.h"
#include "run_records/task_store.h"
#include "run_review/apply_checkpoint.h"
#include "run_review/run_context.h"
#include "run_review/worktree_transfer.h"
#include "runs/run_frame.h"
#include "runs/run_records.h"
#include "runs/run_services.h"
#include "runs/run_worktree.h"
#include "storage/database.h"
#include "storage/storage_error.h"
#include "team_run_store/team_run_store.h"
#include "team_runs/team_executor.h"
#include "team_runs/team_run_record.h"
#include "team_runs/team_run_services.h"
#include "team_runs/team_run_thread.h"
#include "teams/team_board.h"
#include "teams/team_validation.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace qm {

namespace {

namespace fs = std::filesystem;

// Written over the summary of the work items that accept_blocked_team_result leaves out, so an
// earlier failure text on them is replaced.
constexpr const char* SKIPPED_SUMMARY = "Skipped when the user chose to review the successfully integrated work.";
// Counted in bytes, and it covers the instructions together with the appended repair request.
constexpr std::size_t INSTRUCTION_BUDGET = 12'000;

// Tests the form of the id alone, so a malformed id is told apart from a well-formed one that no
// run has.
Result<void, CommandError> check_run_id(const std::string& run_id)
{
    if (!parse_uuid(run_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    return {};
}

Result<TeamRun, CommandError> load_run(TeamRunServices& services, const std::string& run_id)
{
    return load_team_run_for_command(services.database(), run_id);
}

// Failure comes in two layers: the outer result is a store error, the inner optional is empty when
// no run has this id any more. On success the run as stored after the update is handed back,
// though the callers here go on with their own earlier copy.
Result<TeamRun, CommandError> save(TeamRunServices& services, const std::string& run_id, const TeamRunUpdate& update)
{
    auto saved = update_team_run(services.database(), run_id, update);
    if (!saved)
        return err_from_storage_error(saved.error());
    if (!*saved)
        return tl::unexpected(AGENT_NOT_FOUND);
    return std::move(**saved);
}

// Returns nothing, so an event that cannot be recorded does not fail the command. Callers record
// after the store write has succeeded, which keeps the timeline from announcing a change that was
// refused.
void record_run_event(TeamRunServices& services, const TeamRun& run, const std::string& type,
                      const std::string& summary, TimelinePayloadEntries entries)
{
    record_timeline_event_entries(services.database(), team_run_event_refs(run.id, run.workspace_id), type, "team",
                                  summary, std::move(entries));
}

// Every task of the run, newest first, whatever their number.
Result<std::vector<AgentTask>, CommandError> load_team_run_tasks(TeamRunServices& services, const std::string& run_id)
{
    // The ids are read in a block of their own so that the storage lock is released before the
    // loop, where lock_and_load_task takes it again for one task at a time.
    std::vector<std::string> ids;
    {
        auto storage = lock_storage(services.database());
        if (!storage)
            return err_from_storage_error(storage.error());
        auto found = team_run_task_ids(**storage, run_id);
        if (!found)
            return err_from_storage_error(found.error());
        ids = std::move(*found);
    }
    std::vector<AgentTask> tasks;
    for (const auto& id : ids) {
        auto task = lock_and_load_task(services.database(), id);
        if (!task)
            return err_from_storage_error(task.error());
        // A task deleted between the listing and this load comes back empty and is skipped rather
        // than treated as an error.
        if (*task)
            tasks.push_back(std::move(**task));
    }
    return tasks;
}

bool is_finished(TeamRunStatus status) { return is_final_team_run_status(status); }

// Counts the items whose status is among those given. With items completed, failed and blocked,
// asking for failed and blocked gives 2. A status listed twice would count its items twice.
std::size_t count_items(const TeamRun& run, std::initializer_list<TeamWorkItemStatus> statuses)
{
    std::size_t count = 0;
    for (const auto& item : run.work_items)
        for (auto status : statuses)
            if (item.status == status)
                ++count;
    return count;
}

// Zero takes the plural, as in "0 work items".
std::string noun(std::size_t count) { return count == 1 ? "work item" : "work items"; }

TeamCommandResult snapshot_of(TeamRunServices& services, const std::string& workspace_id, DocumentForm form)
{
    return services.agent_command_snapshot_reply(workspace_id, form);
}

// Back in the queue, as if never dispatched.
void requeue(TeamWorkItemSummary& item)
{
    // The instructions are left alone, which reject_team_review relies on: it rewrites them just
    // before calling this. Clearing the agent run id cuts the tie to the earlier attempt.
    item.status = TeamWorkItemStatus::queued;
    item.agent_run_id.reset();
    item.started_at.reset();
    item.finished_at.reset();
    item.summary.reset();
}

// Writes the run back as executing with its work items and no outcome yet,
// records the event and hands the run to a run thread.
TeamCommandResult resume_execution(TeamRunServices& services, const TeamRun& run, const WorkspaceSummary& workspace,
                                   const std::string& type, const std::string& summary, TimelinePayloadEntries entries,
                                   DocumentForm form);

// The thread receives shared ownership of the services, so they outlive the command that started
// it. This requires that the services object is already held by a shared_ptr. A start result other
// than started counts as failure.
Result<void, CommandError> start_thread(TeamRunServices& services, const std::string& run_id,
                                        const WorkspaceSummary& workspace)
{
    if (spawn_team_run_thread(services.shared_from_this(), run_id, workspace) != TeamRunThreadStart::started)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    return {};
}

// The order matters: the thread is given the run's id and not this copy, so the new status and the
// requeued items must be in the store before it starts. The event is recorded in between and so
// comes before whatever the thread records.
TeamCommandResult resume_execution(TeamRunServices& services, const TeamRun& run, const WorkspaceSummary& workspace,
                                   const std::string& type, const std::string& summary, TimelinePayloadEntries entries,
                                   DocumentForm form)
{
    TeamRunUpdate update;
    update.status = TeamRunStatus::executing;
    update.work_items = run.work_items;
    // These empty optionals are assigned on purpose. They write "no value" over the outcome of the
    // earlier attempt, so that an executing run does not carry an old end time, error or summary.
    update.completed_at = std::optional<std::string>{};
    update.error = std::optional<std::string>{};
    update.final_summary = std::optional<std::string>{};
    TRY(save(services, run.id, update));
    record_run_event(services, run, type, summary, std::move(entries));
    TRY(start_thread(services, run.id, workspace));
    return snapshot_of(services, run.workspace_id, form);
}

}  // namespace

// The form of the id is checked before the store is touched. The outer result then carries a store
// failure and the inner optional a missing run, which become different command errors.
Result<TeamRun, CommandError> load_team_run_for_command(Database& database, const std::string& run_id)
{
    TRY(check_run_id(run_id));
    auto loaded = lock_and_load_team_run(database, run_id);
    if (!loaded)
        return err_from_storage_error(loaded.error());
    if (!*loaded)
        return tl::unexpected(AGENT_NOT_FOUND);
    return std::move(**loaded);
}

// With 1 completed and 2 skipped this reads "Partial result ready for review. 1 work item
// integrated successfully; 2 blocked work items omitted from this handoff."
std::string partial_review_summary(std::size_t completed, std::size_t skipped)
{
    return "Partial result ready for review. " + std::to_string(completed) + " " + noun(completed) +
           " integrated successfully; " + std::to_string(skipped) + " blocked " + noun(skipped) +
           " omitted from this handoff.";
}

// The feedback is kept whole and the instructions give way, losing their end first. After a second
// rejection the instructions already contain the first repair request, which stays as far as it
// fits.
std::string repaired_instructions(std::string_view instructions, std::string_view trimmed_feedback)
{
    std::string suffix = "\n\nUser browser review found a problem. Repair the integrated result and rerun relevant "
                         "checks before finishing:\n";
    suffix += trimmed_feedback;
    // The fixed text of the suffix is 112 bytes, so feedback of 100 bytes leaves 12,000 - 212 =
    // 11,788 bytes for the instructions. The comparison comes first because the sizes are
    // unsigned: a suffix above the budget would wrap round to a huge number instead of giving 0.
    const std::size_t budget = suffix.size() > INSTRUCTION_BUDGET ? 0 : INSTRUCTION_BUDGET - suffix.size();
    // The kept part fits the byte budget and ends on a character boundary.
    std::string kept(utf8_prefix(instructions, budget));
    // Trailing white space goes so that exactly the suffix's own blank line separates the two
    // parts, also where the cut fell inside a run of spaces or line ends.
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t' || kept.back() == '\n' || kept.back() == '\r'))
        kept.pop_back();
    return kept + suffix;
}

// Everything that can refuse the request is checked before the run is inserted; after that come
// the event and the planner, which takes the run on from its planning state.
TeamCommandResult start_team_run(TeamRunServices& services, const StartTeamRunRequest& request, DocumentForm form)
{
    if (!parse_uuid(request.team_id) || !is_valid_agent_message(request.prompt, 3))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    // Without a planner a new run could never leave planning: store none.
    if (!services.spawn_team_planning)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    auto workspace = TRY(load_workspace_for_agent_request(services.runs(), request.workspace_id));
    // Declared outside the block so that the team outlives the storage lock, which is let go
    // before insert_team_run goes to the database itself.
    std::optional<TeamSummary> team;
    {
        auto storage = lock_storage(services.database());
        if (!storage)
            return err_from_storage_error(storage.error());
        auto loaded = load_team(**storage, request.team_id);
        if (!loaded)
            return err_from_storage_error(loaded.error());
        team = std::move(*loaded);
    }
    // A team that belongs to another workspace is answered just like one that does not exist.
    if (!team || team->workspace_id != workspace.id)
        return tl::unexpected(AGENT_NOT_FOUND);
    // The stored definition is checked again at this point, because the run is created from it.
    if (!is_valid_team_definition(*team))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    // The trimmed prompt is what both the run and its timeline event keep; the request's own text
    // is used for validation alone.
    auto prompt = std::string(trim(request.prompt));
    auto run = insert_team_run(services.database(), prompt, *team, workspace.id);
    if (!run)
        return err_from_storage_error(run.error());
    // Recorded before planning is spawned, so that the start comes first in the run's timeline.
    record_run_event(services, *run, "team.run.started", "Agent swarm run started",
                     {{"prompt", boost::json::string(prompt)},
                      {"status", boost::json::string("planning")},
                      {"teamId", boost::json::string(team->id)}});
    if (!services.spawn_team_planning || !services.spawn_team_planning(run->id, workspace))
        return tl::unexpected(AGENT_OPERATION_FAILED);
    return snapshot_of(services, request.workspace_id, form);
}

// Stops a run from the top down: first the active run, then its tasks and their terminals, and
// last the run's own row. A finished run is answered with the snapshot and left as it is, so
// cancelling twice does no harm.
TeamCommandResult cancel_team_run(TeamRunServices& services, const TeamRunIdRequest& request, DocumentForm form)
{
    auto run = TRY(load_run(services, request.run_id));
    if (is_finished(run.status))
        return snapshot_of(services, run.workspace_id, form);
    // Signalled before the tasks are touched, so that the running side is told to stop before its
    // tasks are cancelled beneath it.
    services.active_team_runs().cancel(run.id);
    // Every task of the run, also those older than the newest 500 of all.
    auto tasks = TRY(load_team_run_tasks(services, run.id));
    for (const auto& task : tasks) {
        // A store failure ends the command before the run's own status is written. The run
        // therefore does not count as cancelled yet, and the command can be sent again.
        if (auto cancelled = cancel_task_rows(services.database(), task.id); !cancelled)
            return err_from_storage_error(cancelled.error());
        // The result is dropped on purpose: an agent run whose terminal cannot be stopped must not
        // keep the team run from being cancelled.
        for (const auto& agent_run : task.runs)
            (void)services.runs().terminals().stop_terminal(agent_run.id);
    }
    // Comes after the loop, so that monitors woken here find the task rows already cancelled.
    services.runs().monitors().notify();
    // The work items are not part of this update, so they keep the statuses they had when the run
    // was cancelled.
    TeamRunUpdate update;
    update.status = TeamRunStatus::cancelled;
    update.completed_at = std::optional<std::string>(now_rfc3339());
    update.error = std::optional<std::string>{};
    TRY(save(services, run.id, update));
    record_run_event(services, run, "team.run.cancelled", "Agent swarm run cancelled",
                     {{"status", boost::json::string("cancelled")}});
    return snapshot_of(services, run.workspace_id, form);
}

// Removes the worktrees of a finished run, first those of its workers and then the integration
// worktree. It can be repeated after a failure: workers already marked as cleaned are passed over,
// and the integration path is cleared at the very end.
TeamCommandResult cleanup_team_run(TeamRunServices& services, const TeamRunIdRequest& request, DocumentForm form)
{
    auto run = TRY(load_run(services, request.run_id));
    // A run that is still going may be writing to these worktrees, so it has to be finished or
    // cancelled first.
    if (!is_finished(run.status))
        return tl::unexpected(AGENT_INVALID_STATE);
    auto workspace = TRY(load_workspace_for_agent_request(services.runs(), run.workspace_id));
    auto root = services.data_directory() / "worktrees";
    auto tasks = TRY(load_team_run_tasks(services, run.id));
    for (const auto& task : tasks) {
        for (const auto& agent_run : task.runs) {
            (void)services.runs().terminals().stop_terminal(agent_run.id);
            TRY(remove_isolated_run_state(services.data_directory(), agent_run.agent, agent_run.id));
            // The terminal and the isolated state above are dealt with even for runs skipped here.
            // What is skipped is the worktree removal, either because no path was recorded or
            // because an earlier clean-up did it.
            if (agent_run.worktree_path.empty() || agent_run.cleaned_at)
                continue;
            auto removed = remove_run_worktree(workspace.path, root, agent_run.worktree_path, agent_run.branch_name,
                                               new_cancel_flag());
            // A call that succeeds with an outcome other than done also counts as failure, since
            // marking the run as cleaned would make later attempts pass over a worktree that is
            // still there.
            if (!removed || *removed != RemoveWorktreeOutcome::done) {
                qm::log::warnf("team run {}: worker worktree {} not removed", run.id, agent_run.worktree_path);
                return tl::unexpected(AGENT_OPERATION_FAILED);
            }
            // Marked straight after its own removal and not after the loop, so that progress
            // survives a failure at a later worktree.
            if (auto marked = mark_agent_run_cleaned(services.database(), agent_run.id); !marked)
                return err_from_storage_error(marked.error());
        }
    }
    if (run.integration_worktree_path) {
        // A worktree folder that is already gone is pruned and its branch
        // deleted all the same, so that a lost folder never blocks clean-up.
        auto removed = remove_run_worktree(workspace.path, root, *run.integration_worktree_path,
                                           team_integration_branch(run.id), new_cancel_flag());
        if (!removed || *removed != RemoveWorktreeOutcome::done) {
            qm::log::warnf("team run {}: integration worktree not removed", run.id);
            return tl::unexpected(AGENT_OPERATION_FAILED);
        }
    }
    // Clearing the path makes a later clean-up skip the integration worktree. update_team_run is
    // called directly instead of through save, so a run that has vanished in the meantime is not
    // an error here.
    TeamRunUpdate update;
    update.integration_worktree_path = std::optional<std::string>{};
    auto saved = update_team_run(services.database(), run.id, update);
    if (!saved)
        return err_from_storage_error(saved.error());
    return snapshot_of(services, run.workspace_id, form);
}

// Cleans up first and deletes the row second, because the row holds the integration worktree's
// path. The run is loaded up front since its workspace id is still needed for the snapshot once
// the row is gone.
TeamCommandResult remove_team_run(TeamRunServices& services, const TeamRunIdRequest& request, DocumentForm form)
{
    auto run = TRY(load_run(services, request.run_id));
    // This also enforces that the run is finished. The snapshot it returns is discarded, as it
    // would still show the run.
    TRY(cleanup_team_run(services, request, form));
    {
        auto storage = lock_storage(services.database());
        if (!storage)
            return err_from_storage_error(storage.error());
        // Read again under the lock that is held through the deletion, so that the status checked
        // here is the status at the moment of deleting.
        auto reloaded = load_team_run(**storage, run.id);
        if (!reloaded)
            return err_from_storage_error(reloaded.error());
        if (!*reloaded || !is_finished((*reloaded)->status))
            return tl::unexpected(AGENT_INVALID_ARGUMENT);
        std::int64_t deleted = 0;
        // Board items are detached before the row is deleted, so that none is left pointing to a
        // missing run. Both steps share one transaction and take effect together or not at all.
        auto removed = with_transaction(**storage, [&](Connection& connection) -> Result<void, StorageError> {
            TRY(detach_board_items_from_run(connection, run.id));
            deleted = TRY(delete_team_run_row(connection, run.id));
            return {};
        });
        if (!removed)
            return err_from_storage_error(removed.error());
        // Distinguishes a delete that ran but matched no row from one that failed.
        if (deleted == 0)
            return tl::unexpected(AGENT_NOT_FOUND);
    }
    return snapshot_of(services, run.workspace_id, form);
}

// Turns a blocked run into one awaiting review, keeping what was integrated. It needs an
// integration worktree with its base commit, at least one completed item to review and at least
// one failed or blocked item to leave out.
TeamCommandResult accept_blocked_team_result(TeamRunServices& services, const TeamRunIdRequest& request,
                                             DocumentForm form)
{
    auto run = TRY(load_run(services, request.run_id));
    auto blank = [](const std::optional<std::string>& text) { return !text || text->empty(); };
    if (run.status != TeamRunStatus::blocked || blank(run.integration_worktree_path) ||
        blank(run.integration_base_commit) || count_items(run, {TeamWorkItemStatus::completed}) == 0 ||
        count_items(run, {TeamWorkItemStatus::failed, TeamWorkItemStatus::blocked}) == 0)
        return tl::unexpected(AGENT_INVALID_STATE);
    std::size_t skipped = 0;
    // Whatever is not completed is cancelled, including items still queued behind a blocked one.
    // With two completed, one failed and one queued item, skipped is 2 and the summary calls both
    // of them blocked.
    for (auto& item : run.work_items) {
        if (item.status == TeamWorkItemStatus::completed)
            continue;
        item.status = TeamWorkItemStatus::cancelled;
        // An item that never ended takes the run's last update time from before this decision; an
        // end time already present is kept.
        if (!item.finished_at)
            item.finished_at = run.updated_at;
        item.summary = SKIPPED_SUMMARY;
        ++skipped;
    }
    auto completed = count_items(run, {TeamWorkItemStatus::completed});
    TeamRunUpdate update;
    update.status = TeamRunStatus::awaiting_review;
    update.work_items = run.work_items;
    // The run is open again until the review is decided, so the end time and the error of the
    // blocked state are cleared.
    update.completed_at = std::optional<std::string>{};
    update.error = std::optional<std::string>{};
    update.final_summary = std::optional<std::string>(partial_review_summary(completed, skipped));
    TRY(save(services, run.id, update));
    record_run_event(services, run, "team.run.partial-review",
                     "Integrated agent swarm work accepted for partial review",
                     {{"status", boost::json::string("awaiting-review")}});
    return snapshot_of(services, run.workspace_id, form);
}

// Works in two ways. A failed or cancelled run is left untouched and a new run is planned from its
// prompt and team; a blocked run continues under its own id with its existing plan.
TeamCommandResult retry_blocked_team_run(TeamRunServices& services, const TeamRunIdRequest& request, DocumentForm form)
{
    auto run = TRY(load_run(services, request.run_id));
    auto workspace = TRY(load_workspace_for_agent_request(services.runs(), run.workspace_id));
    if (run.status == TeamRunStatus::failed || run.status == TeamRunStatus::cancelled) {
        // Checks the team as kept in the old run, not the team's current definition, so later
        // edits to the team do not reach the retry.
        if (!is_valid_team_definition(run.team))
            return tl::unexpected(AGENT_INVALID_ARGUMENT);
        // Tested before the insert, so that no run is stored that nothing could plan.
        if (!services.spawn_team_planning)
            return tl::unexpected(AGENT_OPERATION_FAILED);
        auto fresh = insert_team_run(services.database(), std::string(trim(run.prompt)), run.team, workspace.id);
        if (!fresh)
            return err_from_storage_error(fresh.error());
        const bool was_failed = run.status == TeamRunStatus::failed;
        // Recorded on the new run. The old run's id and status in the entries are the link back to
        // it.
        record_run_event(services, *fresh, "team.run.retried",
                         was_failed ? "Failed agent swarm run retried" : "Cancelled agent swarm run restarted",
                         {{"retryOfRunId", boost::json::string(run.id)},
                          {"retrySourceStatus", boost::json::string(team_run_status_text(run.status))},
                          {"status", boost::json::string("planning")}});
        if (!services.spawn_team_planning || !services.spawn_team_planning(fresh->id, workspace))
            return tl::unexpected(AGENT_OPERATION_FAILED);
        return snapshot_of(services, run.workspace_id, form);
    }
    if (run.status != TeamRunStatus::blocked || !run.plan ||
        count_items(run, {TeamWorkItemStatus::failed, TeamWorkItemStatus::blocked}) == 0)
        return tl::unexpected(AGENT_INVALID_STATE);
    // Completed items keep their results, so work already integrated is not dispatched again.
    for (auto& item : run.work_items)
        if (item.status == TeamWorkItemStatus::failed || item.status == TeamWorkItemStatus::blocked)
            requeue(item);
    return resume_execution(services, run, workspace, "team.run.retried", "Blocked agent swarm run retried",
                            {{"status", boost::json::string("executing")}}, form);
}

// Opens the way to apply_team_run, which refuses a run that is not ready to apply. The final
// summary is not touched, so the text of a partial result stays.
TeamCommandResult confirm_team_review(TeamRunServices& services, const TeamRunIdRequest& request, DocumentForm form)
{
    auto run = TRY(load_run(services, request.run_id));
    if (run.status != TeamRunStatus::awaiting_review)
        return tl::unexpected(AGENT_INVALID_STATE);
    TeamRunUpdate update;
    update.status = TeamRunStatus::ready_to_apply;
    update.error = std::optional<std::string>{};
    TRY(save(services, run.id, update));
    record_run_event(services, run, "team.review.approved", "Agent swarm review approved",
                     {{"status", boost::json::string("ready-to-apply")}});
    return snapshot_of(services, run.workspace_id, form);
}

// Sends the feedback back as more work on one completed item and resumes execution. Until
// resume_execution saves, the changes exist in the local copy alone, so an earlier failure leaves
// the stored run as it was.
TeamCommandResult reject_team_review(TeamRunServices& services, const RejectTeamReviewRequest& request,
                                     DocumentForm form)
{
    TRY(check_run_id(request.run_id));
    if (!is_valid_agent_message(request.feedback, 3))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto run = TRY(load_run(services, request.run_id));
    TeamWorkItemSummary* target = nullptr;
    // The last completed item in list order wins: with A and B completed and C cancelled, B is
    // repaired. The pointer stays valid because the vector is not resized afterwards.
    for (auto& item : run.work_items)
        if (item.status == TeamWorkItemStatus::completed)
            target = &item;
    if (run.status != TeamRunStatus::awaiting_review || !is_valid_team_text(request.feedback, 4'000, 3) || !target)
        return tl::unexpected(AGENT_INVALID_STATE);
    // The instructions receive the trimmed feedback, while the event below keeps the message as it
    // was sent.
    target->instructions = repaired_instructions(target->instructions, trim(request.feedback));
    requeue(*target);
    auto workspace = TRY(load_workspace_for_agent_request(services.runs(), run.workspace_id));
    return resume_execution(services, run, workspace, "team.review.rejected", "Agent swarm review changes requested",
                            {{"message", boost::json::string(request.feedback)},
                             {"status", boost::json::string("executing")}},
                            form);
}

// Carries the integration worktree's changes into the user's workspace. A conflict is a normal
// reply listing the files, not a command error.
Result<RunApplyReply, CommandError> apply_team_run(TeamRunServices& services, const TeamRunIdRequest& request,
                                                   DocumentForm form)
{
    auto run = TRY(load_run(services, request.run_id));
    if (run.status != TeamRunStatus::ready_to_apply)
        return tl::unexpected(AGENT_INVALID_STATE);
    auto workspace = TRY(load_workspace_for_agent_request(services.runs(), run.workspace_id));
    if (!run.integration_worktree_path || !run.integration_base_commit)
        return tl::unexpected(AGENT_INVALID_STATE);
    GitWorkspace git_workspace{workspace.id,
                               workspace.path,
                               workspace.branch,
                               workspace.head_commit,
                               workspace.dirty_files,
                               workspace.is_git_repository,
                               workspace.repository_path};
    // The checkpoint must exist before the workspace is touched; if it cannot be made, nothing is
    // applied.
    auto checkpoint = create_apply_checkpoint(git_workspace, "Before applying team run " + short_id_prefix(run.id),
                                              new_cancel_flag());
    if (!checkpoint) {
        qm::log::warnf("apply of team run {}: checkpoint not created", run.id);
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    WorktreeChangeSource source{run.id,
                                *run.integration_base_commit,
                                team_integration_branch(run.id),
                                *run.integration_worktree_path,
                                std::nullopt,
                                std::nullopt};
    auto outcome = apply_worktree_changes(source, workspace.path, ConflictStrategy::abort, new_cancel_flag(),
                                          std::nullopt);
    if (!outcome) {
        // The details from git go to the log, as the caller gets a fixed error.
        qm::log::warnf("apply of team run {} failed: {}", run.id, outcome.error().failure.output.stderr_text);
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    // An empty change set completes the run too, as there is nothing left to bring over. With a
    // different outcome, such as a conflict, the run stays ready to apply and the command can be
    // repeated.
    if (outcome->outcome == "applied" || outcome->outcome == "empty") {
        TeamRunUpdate update;
        update.status = TeamRunStatus::completed;
        update.completed_at = std::optional<std::string>(now_rfc3339());
        TRY(save(services, run.id, update));
    }
    boost::json::array files;
    for (const auto& path : outcome->conflicts)
        files.emplace_back(path);
    // Recorded for unfinished outcomes as well, so the status entry, and not the event's title,
    // says what happened. The files are the conflicting paths.
    record_run_event(services, run, "team.run.applied", "Agent swarm changes applied",
                     {{"status", boost::json::string(outcome->outcome)}, {"files", std::move(files)}});
    auto snapshot = snapshot_of(services, run.workspace_id, form);
    if (!snapshot)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    // The outcome's strings are moved out here, which is why the event above had to read them
    // first.
    return RunApplyReply{std::move(outcome->conflicts), std::move(outcome->outcome), {std::move(*snapshot)}};
}

}  // namespace qm
