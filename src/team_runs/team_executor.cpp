/*
 * Carries an approved plan through to one integration worktree ready for review.
 * run_team_execution validates the plan again, cuts it into waves and, for each wave, has
 * prepare_item write the rows and jobs, the pool run them, and handle_result apply each worker's
 * changes before the wave is committed. The state shared by these steps is one in-memory TeamRun:
 * helpers change its work_items, and save_team_run_progress writes the whole list back, so a
 * change that is not followed by a save stays in memory. Failures travel as EF values, which TRY
 * hands straight to the caller, so the first failure ends the execution.
 */
#include "team_runs/team_executor.h"

#include "common/folders.h"
#include "common/log.h"
#include "common/time.h"
#include "run_review/run_context.h"
#include "run_review/worktree_transfer.h"
#include "runs/run_records.h"
#include "runs/run_services.h"
#include "runs/run_worktree.h"
#include "team_runs/plan_validation.h"
#include "team_runs/team_run_services.h"
#include "team_runs/team_worker_pool.h"
#include "team_runs/worktree_commits.h"
#include "workspaces/workspace.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <system_error>

namespace qm {

namespace {

namespace fs = std::filesystem;
using EF = TeamExecutionFailure;

// The pointer aims into the vector itself, so a status set through it changes the run's own list.
// It holds only while the vector is not resized; null means the id is unknown.
TeamWorkItemSummary* find_item(std::vector<TeamWorkItemSummary>& items, std::string_view id)
{
    for (auto& item : items)
        if (item.id == id)
            return &item;
    return nullptr;
}

// A disabled member is treated like a missing one, so prepare_item answers invalid_state for an
// item assigned to either.
const TeamMember* enabled_member(const TeamSummary& team, std::string_view id)
{
    for (const auto& member : team.members)
        if (member.id == id && member.enabled)
            return &member;
    return nullptr;
}

// Links the event to the team run, the item and, once the item has one, its agent run. Callers
// that also save progress do so first, so a failed save leaves no event.
void record_item_event(Database& database, const TeamRun& run, const TeamWorkItemSummary& item, const std::string& type,
                       const std::string& summary, TimelinePayloadEntries entries)
{
    EventRefs refs;
    refs.run_id = item.agent_run_id;
    if (item.agent_run_id) {
        // The outer value tells whether the load worked, the inner one whether the row exists. If
        // either is missing, the event is still recorded, just without a task id.
        auto agent_run = lock_and_load_agent_run(database, *item.agent_run_id);
        if (agent_run && *agent_run)
            refs.task_id = (*agent_run)->task_id;
    }
    refs.team_run_id = run.id;
    refs.work_item_id = item.id;
    refs.workspace_id = run.workspace_id;
    record_timeline_event_entries(database, refs, type, "team", summary, std::move(entries));
}

// The skill blocks of the member's enabled skills, while the prompt stays
// within its budget.
Result<void, EF> append_member_skills(Database& database, const TeamMember& member, std::string& prompt)
{
    if (member.skill_ids.empty())
        return {};
    auto skills = load_skills(database);
    if (!skills)
        return tl::unexpected(EF::storage);
    // The walk follows the loaded skills rather than the member's ids, so blocks appear in
    // load_skills order, and an assigned id with no stored skill adds nothing and raises no error.
    for (const auto& skill : *skills) {
        if (!skill.enabled ||
            std::find(member.skill_ids.begin(), member.skill_ids.end(), skill.id) == member.skill_ids.end())
            continue;
        auto block = skill_block(AssignedSkillBlock{skill.slug, skill.version, skill.skill_markdown});
        // A block that does not fit fails the call; it is neither cut short nor left out. With a
        // prompt of 19,000 bytes, a block of 500 just fits the 19,500 limit, while one of 501 is
        // refused.
        if (prompt.size() + block.size() > MAX_WORKER_PROMPT_BYTES)
            return tl::unexpected(EF::limit_exceeded);
        prompt += block;
    }
    return {};
}

// Where finished changes are gathered, and the commit that worktree was created from. Both are
// stored on the run, so that a later execution can go on in the same worktree.
struct Integration {
    fs::path path;
    std::string base_commit;
};

// A run without a stored worktree gets a new one; a run that has one gets it back after its path
// is checked. Nothing is written to the database here: the caller stores the path and base commit
// in its start update.
Result<Integration, EF> prepare_integration_worktree(TeamRunServices& services, const TeamRun& run,
                                                     const WorkspaceSummary& workspace, const CancelFlag& cancel)
{
    auto root = services.data_directory() / "worktrees";
    const bool has_path = run.integration_worktree_path.has_value();
    const bool has_base = run.integration_base_commit.has_value();
    // The two fields are written in one update, so they must be both set or both empty. One
    // without the other cannot be resumed.
    if (has_path != has_base)
        return tl::unexpected(EF::invalid_state);
    if (!has_path) {
        RunWorktreeLocation location{root / "team-worktrees" / run.workspace_id / run.id,
                                     team_integration_branch(run.id)};
        auto created = create_run_worktree(workspace.path, root, location, cancel);
        if (!created) {
            qm::log::warnf("team run {}: integration worktree not created: {}", run.id, created.error());
            return tl::unexpected(EF::git);
        }
        return Integration{created->path, created->base_commit};
    }
    std::error_code error;
    // canonical resolves symlinks and ".." and fails for a path that does not exist, so a stored
    // worktree that has since been deleted ends as a git failure and is not created anew.
    auto canonical_root = fs::canonical(root, error);
    if (error)
        return tl::unexpected(EF::git);
    auto canonical_path = fs::canonical(*run.integration_worktree_path, error);
    // Changes will be applied and committed in this folder, so it has to lie within the worktrees
    // root once resolved. For example, a stored "<root>/../other" resolves to a sibling of the
    // root and is refused.
    if (error || !path_is_within(canonical_path, canonical_root))
        return tl::unexpected(EF::git);
    return Integration{*run.integration_worktree_path, *run.integration_base_commit};
}

// Starts one item of a wave: its task and agent run rows and its job.
Result<std::optional<WorkerJob>, EF> prepare_item(TeamRunServices& services, TeamRun& run, const std::string& item_id)
{
    auto& database = services.database();
    auto* item = find_item(run.work_items, item_id);
    if (!item)
        return tl::unexpected(EF::invalid_state);
    // An empty optional means "nothing to start", which is not a failure. This lets a run that
    // already has work items pass over those completed in an earlier execution.
    if (item->status != TeamWorkItemStatus::queued)
        return std::optional<WorkerJob>{};
    // An item whose dependency is not completed stays queued. If a failed in an earlier execution
    // and b depends on a, both are passed over here, and the check after the last wave then blocks
    // the run.
    for (const auto& dependency : item->depends_on) {
        auto* needed = find_item(run.work_items, dependency);
        if (!needed || needed->status != TeamWorkItemStatus::completed)
            return std::optional<WorkerJob>{};
    }
    const auto* member = enabled_member(run.team, item->assignee_member_id);
    if (!member)
        return tl::unexpected(EF::invalid_state);

    // The running state is stored before any task or agent run row is created, so the item has no
    // agent run id in this save.
    item->status = TeamWorkItemStatus::running;
    item->started_at = now_rfc3339();
    TRY(save_team_run_progress(database, run.id, TeamRunStatus::executing, run.work_items, std::nullopt));
    item = find_item(run.work_items, item_id);

    auto prompt = build_worker_prompt(run, *member, *item);
    // This check is needed besides the one in append_member_skills, which returns early for a
    // member without skills and so would let an overlong prompt through.
    if (prompt.size() > MAX_WORKER_PROMPT_BYTES)
        return tl::unexpected(EF::limit_exceeded);
    TRY(append_member_skills(database, *member, prompt));

    // Inserted after the skills are appended, so the stored task holds the same text the worker
    // receives. The agent run and both sets of bindings need the ids of rows made before them,
    // which fixes the order of these steps.
    auto task = insert_task_row(database, prompt, run.workspace_id, run.id);
    if (!task)
        return tl::unexpected(EF::storage);
    if (!save_capability_bindings(database, "task", task->id, member->skill_ids, member->plugin_ids))
        return tl::unexpected(EF::storage);
    auto agent_run = insert_agent_run_row(database, task->id, member->agent, member->model, member->provider_id,
                                          member->effort);
    if (!agent_run)
        return tl::unexpected(EF::storage);
    if (!save_capability_bindings(database, "agent", agent_run->id, member->skill_ids, member->plugin_ids))
        return tl::unexpected(EF::storage);
    // Set in memory here; it reaches the database with the save that run_team_execution makes once
    // the whole wave is prepared. The event below already needs it to find the task.
    item->agent_run_id = agent_run->id;
    record_item_event(database, run, *item, "team.work-item.started", "Agent swarm work item started",
                      {{"status", boost::json::string("running")}, {"title", boost::json::string(item->title)}});
    // The item id travels with the job so that the result can be matched to its work item after
    // the pool returns.
    return std::optional<WorkerJob>{WorkerJob{std::move(*task), std::move(*agent_run), std::move(prompt), item_id}};
}

// A worker that did not finish its item blocks the run.
Result<void, EF> fail_item(Database& database, TeamRun& run, TeamWorkItemSummary& item)
{
    // Every path out of this function is an error: worker_failed when the state was stored, or the
    // save's own failure when it was not. Callers can therefore return its result directly.
    item.status = TeamWorkItemStatus::failed;
    item.finished_at = now_rfc3339();
    TRY(save_team_run_progress(database, run.id, TeamRunStatus::blocked, run.work_items,
                               std::string(WORKER_FAILED_ERROR)));
    record_item_event(database, run, item, "team.work-item.failed", "Agent swarm work item failed",
                      {{"status", boost::json::string("failed")}});
    return tl::unexpected(EF::worker_failed);
}

// Guidance queued for the worker while it ran continues the worker's session
// before its changes are integrated; the run as it ended, or a failure.
Result<AgentRun, EF> deliver_worker_guidance(TeamRunServices& services, const TeamRun& run,
                                             const TeamWorkItemSummary& item, const AgentRun& agent_run,
                                             const AgentTask& task, const WorkspaceSummary& workspace,
                                             const CancelFlag& cancel)
{
    // The hook is optional; without it the run is integrated just as the worker left it.
    if (!services.continue_worker_with_guidance)
        return agent_run;
    auto continued = services.continue_worker_with_guidance(run.id, item.assignee_member_id, agent_run, task, workspace,
                                                            cancel.get());
    // Checked before the hook's own result, so that a continuation broken off by a cancel is
    // reported as cancelled and not as a storage failure.
    if (is_cancelled(cancel))
        return tl::unexpected(EF::cancelled);
    if (!continued)
        return tl::unexpected(EF::storage);
    return std::move(*continued);
}

// Handles one worker's result after its wave: integrate, or stop the run.
Result<void, EF> handle_result(TeamRunServices& services, TeamRun& run, const Integration& integration,
                               const WorkspaceSummary& workspace, const std::string& item_id,
                               const WorkerResult& result, const CancelFlag& cancel)
{
    // Success means the changes are in the integration worktree and the item is stored as
    // completed. Any error makes the caller stop handling the rest of the wave.
    auto& database = services.database();
    auto* item = find_item(run.work_items, item_id);
    if (!item)
        return tl::unexpected(EF::invalid_state);
    // A result marked finished but carrying no run has nothing to integrate; it falls through to
    // fail_item at the end.
    if (result.kind == WorkerResult::Kind::finished && result.run) {
        auto task = lock_and_load_task(database, result.run->task_id);
        if (!task)
            return tl::unexpected(EF::storage);
        if (!*task)
            return tl::unexpected(EF::invalid_state);
        const auto agent_run = TRY(
            deliver_worker_guidance(services, run, *item, *result.run, **task, workspace, cancel));
        // The status is read after guidance was delivered, so the continued session decides. A
        // worker that had completed but whose continuation did not complete fails the item, and
        // none of its changes are applied.
        if (agent_run.status != AgentRunStatus::completed)
            return fail_item(database, run, *item);
        WorktreeChangeSource source{agent_run.id, agent_run.base_commit, agent_run.branch_name, agent_run.worktree_path,
                                    std::nullopt, std::nullopt};
        // There are two ways not to succeed: an error is logged and returned as git, while
        // overlapping changes come back as a normal value whose outcome is "conflicts" and block
        // both the item and the run.
        auto applied = apply_worktree_changes(source, integration.path, ConflictStrategy::abort, cancel, std::nullopt);
        if (!applied) {
            qm::log::warnf("team run {}: changes of item {} not carried over: {}", run.id, item_id,
                           applied.error().failure.output.stderr_text);
            return tl::unexpected(EF::git);
        }
        if (applied->outcome == "conflicts") {
            item->status = TeamWorkItemStatus::blocked;
            item->finished_at = now_rfc3339();
            TRY(save_team_run_progress(database, run.id, TeamRunStatus::blocked, run.work_items,
                                       std::string(WORKER_CONFLICT_ERROR)));
            return tl::unexpected(EF::conflict);
        }
        // By now the changes are in the integration worktree, so a failed mark is logged and the
        // item still completes.
        if (auto marked = mark_agent_run_applied(database, agent_run.id); !marked)
            qm::log::warnf("team run {}: worker run {} not marked applied", run.id, agent_run.id);
        item->status = TeamWorkItemStatus::completed;
        item->finished_at = now_rfc3339();
        item->summary = "Worker changes were integrated for review.";
        // The run shows as integrating while results are carried over; the next wave that starts
        // an item sets it back to executing.
        TRY(save_team_run_progress(database, run.id, TeamRunStatus::integrating, run.work_items, std::nullopt));
        record_item_event(database, run, *item, "team.work-item.completed", "Agent swarm work item integrated",
                          {{"status", boost::json::string("completed")}});
        return {};
    }
    // A job that was never started counts as cancelled too, and one such item cancels the whole
    // run.
    if (result.kind == WorkerResult::Kind::cancelled || result.kind == WorkerResult::Kind::not_started) {
        item->status = TeamWorkItemStatus::cancelled;
        item->finished_at = now_rfc3339();
        TRY(save_team_run_progress(database, run.id, TeamRunStatus::cancelled, run.work_items, std::nullopt));
        record_item_event(database, run, *item, "team.work-item.cancelled", "Agent swarm work item cancelled",
                          {{"status", boost::json::string("cancelled")}});
        return tl::unexpected(EF::cancelled);
    }
    return fail_item(database, run, *item);
}

}  // namespace

std::string_view team_execution_failure_text(TeamExecutionFailure failure)
{
    // The switch has no default label, so a compiler can warn when an enumerator is added without
    // a text. The return after it covers a value outside the enum.
    switch (failure) {
    case EF::invalid_state: return "invalidState";
    case EF::storage: return "storage";
    case EF::git: return "git";
    case EF::worker_failed: return "workerFailed";
    case EF::conflict: return "conflict";
    case EF::cancelled: return "cancelled";
    case EF::limit_exceeded: return "limitExceeded";
    }
    return "invalidState";
}

std::string team_integration_branch(std::string_view run_id) { return "quillmarrow/team/" + short_id_prefix(run_id); }

std::string build_worker_prompt(const TeamRun& run, const TeamMember& member, const TeamWorkItemSummary& item)
{
    // The template supplies the first "- ", so the loop puts a separator before each later
    // criterion. "builds" and "tests pass" become "builds\n- tests pass", which reads as two
    // bullets. The length is not limited here; prepare_item measures the result.
    std::string criteria;
    for (std::size_t i = 0; i < item.completion_criteria.size(); ++i)
        criteria += (i ? "\n- " : "") + item.completion_criteria[i];
    return "You are a worker in the Quillmarrow team \"" + run.team.name +
           "\". Implement only the approved assignment below in your isolated Git worktree.\n\n"
           "Overall goal:\n" +
           run.prompt +
           "\n\n"
           "Role instructions:\n" +
           member.instructions +
           "\n\n"
           "Team work item: " +
           item.title + "\n\n" + item.instructions +
           "\n\n"
           "Completion criteria:\n- " +
           criteria +
           "\n\n"
           "Before exiting, send one concise final response that states what changed, the verification you ran, "
           "and any remaining issue. Do not finish with only a tool call. If the provider warns that time, context, "
           "or turn budget is nearly exhausted, stop starting new work, leave the worktree coherent, run only the "
           "quickest relevant check already available, and return that partial status immediately.";
}

Result<void, TeamExecutionFailure> save_team_run_progress(Database& database, const std::string& run_id,
                                                          TeamRunStatus status,
                                                          const std::vector<TeamWorkItemSummary>& items,
                                                          const std::optional<std::string>& error)
{
    TeamRunUpdate update;
    update.status = status;
    update.work_items = items;
    // Assigned even when empty, unlike in the final update of run_team_execution, which leaves
    // this field alone.
    update.error = error;
    auto saved = update_team_run(database, run_id, update);
    if (!saved)
        return tl::unexpected(EF::storage);
    // The update answers on two levels: an error means the database failed, while false means the
    // update did not take effect and counts as an invalid state.
    if (!*saved)
        return tl::unexpected(EF::invalid_state);
    return {};
}

Result<void, TeamExecutionFailure> run_team_execution(TeamRunServices& services, const std::string& run_id,
                                                      const WorkspaceSummary& workspace, const CancelFlag& cancel,
                                                      const TeamExecutionOptions& options)
{
    auto& database = services.database();
    auto loaded = lock_and_load_team_run(database, run_id);
    if (!loaded)
        return tl::unexpected(EF::storage);
    if (!*loaded || !(*loaded)->plan)
        return tl::unexpected(EF::invalid_state);
    TeamRun run = std::move(**loaded);
    // Validation comes before any worktree or row is touched, so a refused plan leaves the run as
    // it was. It also yields the dependency levels used below.
    auto validated = validate_team_plan(run.team, *run.plan);
    if (!validated)
        return tl::unexpected(EF::invalid_state);
    const auto workers = run.team.policy.max_concurrent_workers;
    // Checked before the cast to an unsigned size: a negative count would turn into an enormous
    // wave, and a wave of zero could hold no item.
    if (workers < 1)
        return tl::unexpected(EF::invalid_state);
    // A wave is no larger than the number of workers: with 2 workers, a level of three items takes
    // two waves.
    auto waves = chunk_work_item_waves(validated->levels, static_cast<std::size_t>(workers));

    auto integration = TRY(prepare_integration_worktree(services, run, workspace, cancel));
    // The list is filled from the plan just once. A run that already has items keeps their
    // statuses and summaries, so finished work is not done again. Status is not set here, and
    // prepare_item starts an item only when it is queued.
    if (run.work_items.empty()) {
        for (const auto& planned : run.plan->items) {
            TeamWorkItemSummary item;
            item.assignee_member_id = planned.assignee_member_id;
            item.completion_criteria = planned.completion_criteria;
            item.depends_on = planned.depends_on;
            item.file_hints = planned.file_hints;
            item.id = planned.id;
            item.instructions = planned.instructions;
            item.title = planned.title;
            item.user_review_criteria = planned.user_review_criteria;
            run.work_items.push_back(std::move(item));
        }
    }
    // The worktree path and base commit are stored together with the executing status, before any
    // worker starts, so an execution that stops later can be resumed in the same worktree.
    TeamRunUpdate start;
    start.status = TeamRunStatus::executing;
    start.work_items = run.work_items;
    start.integration_worktree_path = integration.path.string();
    start.integration_base_commit = integration.base_commit;
    // Set explicitly although empty, so that the update states there is no error for a run that
    // may have stopped with one before.
    start.error = std::optional<std::string>{};
    auto started = update_team_run(database, run.id, start);
    if (!started)
        return tl::unexpected(EF::storage);
    if (!*started)
        return tl::unexpected(EF::invalid_state);
    run.integration_worktree_path = integration.path.string();
    run.integration_base_commit = integration.base_commit;
    record_timeline_event_entries(database, team_run_event_refs(run.id, run.workspace_id), "team.execution.started",
                                  "team", "Agent swarm workers started",
                                  {{"status", boost::json::string("executing")},
                                   {"workItemCount", static_cast<std::int64_t>(run.work_items.size())}});

    for (const auto& wave : waves) {
        if (is_cancelled(cancel))
            return tl::unexpected(EF::cancelled);
        // A cancel can arrive through the flag or as a status stored by someone else, so the row
        // is read again before each wave. Only its status is used; the work items in memory remain
        // the ones that count.
        auto current = lock_and_load_team_run(database, run.id);
        if (!current)
            return tl::unexpected(EF::storage);
        if (*current && (*current)->status == TeamRunStatus::cancelled)
            return tl::unexpected(EF::cancelled);

        std::vector<WorkerJob> jobs;
        for (const auto& item_id : wave) {
            auto job = TRY(prepare_item(services, run, item_id));
            if (job)
                jobs.push_back(std::move(*job));
        }
        // Happens when every item of the wave was passed over, for instance in a resumed run whose
        // first wave is already completed. There is then nothing to run or commit.
        if (jobs.empty())
            continue;
        // Stores the agent run ids that prepare_item set, before the workers begin.
        TRY(save_team_run_progress(database, run.id, TeamRunStatus::executing, run.work_items, std::nullopt));

        // Workers start from the integrated result, not from the workspace:
        // an item builds on the items it depends on, a repair sees what it
        // repairs, and each worker's changes apply cleanly on top.
        WorkspaceSummary worker_workspace = workspace;
        worker_workspace.path = integration.path.string();
        auto results = run_worker_pool(std::move(jobs), workers, cancel, services.runs(), worker_workspace,
                                       options.worker_wait_limit);
        if (!results)
            return tl::unexpected(EF::worker_failed);
        // Results are applied one after another, since they all change the same worktree. If the
        // second of three conflicts, the first is already applied, the third is not handled, and
        // the commit below is not reached.
        for (const auto& [item_id, result] : *results) {
            if (is_cancelled(cancel))
                return tl::unexpected(EF::cancelled);
            TRY(handle_result(services, run, integration, worker_workspace, item_id, result, cancel));
        }
        // Leaves no uncommitted worker changes in the integration worktree when the next wave's
        // workers start from it.
        auto committed = commit_all_changes(integration.path, "Integrate team run wave " + short_id_prefix(run.id),
                                            cancel);
        if (!committed)
            return tl::unexpected(EF::git);
    }

    // Catches items that prepare_item passed over without an error. One unfinished item is enough
    // to block the run.
    for (const auto& item : run.work_items)
        if (item.status != TeamWorkItemStatus::completed) {
            TRY(save_team_run_progress(database, run.id, TeamRunStatus::blocked, run.work_items,
                                       std::string(UNFINISHED_ITEMS_ERROR)));
            return tl::unexpected(EF::worker_failed);
        }
    // Items are stored as completed before their wave is committed. If that commit failed, a
    // resumed run passes over those items, and this commit picks up their changes when no later
    // wave has.
    if (!commit_all_changes(integration.path, "Quillmarrow team run " + short_id_prefix(run.id), cancel))
        return tl::unexpected(EF::git);
    // Sent after the last commit, so a run awaiting review has its changes committed. The event
    // follows once this update has succeeded.
    TeamRunUpdate done;
    done.status = TeamRunStatus::awaiting_review;
    done.final_summary = std::optional<std::string>("All worker changes are integrated and ready for review.");
    done.work_items = run.work_items;
    auto finished = update_team_run(database, run.id, done);
    if (!finished)
        return tl::unexpected(EF::storage);
    if (!*finished)
        return tl::unexpected(EF::invalid_state);
    record_timeline_event_with_field(database, team_run_event_refs(run.id, run.workspace_id),
                                     "team.run.awaiting-review", "team", "Agent swarm changes are ready for review",
                                     {"status", boost::json::string("awaiting-review")});
    return {};
}

}  // namespace qm
