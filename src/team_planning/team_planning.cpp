/*
 * Takes a team run from status planning to a stored plan or to a recorded failure.
 * spawn_team_planning registers the run and starts a thread whose body loads a copy of the run,
 * builds the prompt, launches the orchestrator and parses its reply into a plan. No storage lock
 * is held here while the orchestrator works, so the run is loaded again afterwards and its status
 * checked before a result is written. Failures travel up as PlanningFailure values to
 * run_team_planning, which alone marks the run failed. With automatic dispatch, the same thread
 * goes on to execute the plan.
 */
#include "team_planning/team_planning.h"

#include "common/time.h"
#include "runs/run_launch.h"
#include "runs/run_records.h"
#include "team_planning/guidance_delivery.h"
#include "team_planning/orchestrator_turn.h"
#include "team_planning/plan_reply.h"
#include "team_planning/planner_prompts.h"
#include "team_runs/team_run_record.h"
#include "teams/team_validation.h"

#include "common/log.h"

#include <fmt/format.h>

namespace qm {

namespace {

// Picks the first enabled orchestrator in member order, or null when there is none. The pointer
// leads into team.members, so the team must outlive it and stay unchanged.
const TeamMember* planning_orchestrator(const TeamSummary& team)
{
    for (const auto& member : team.members)
        if (member.enabled && member.role == TeamMemberRole::orchestrator)
            return &member;
    return nullptr;
}

// Steps 3 to 5: the prompt as stored on the task, and as launched (with the
// orchestrator's skill blocks).
struct PlannerPrompt {
    std::string task_prompt;
    std::string launched;
    boost::json::value schema;
};

// A missing feedback asks for a first plan; feedback asks for a revision and needs a stored plan
// to revise.
Result<PlannerPrompt, PlanningFailure> build_planner_prompt(const TeamServices& services, const TeamRun& run,
                                                            const TeamMember& orchestrator,
                                                            const std::optional<std::string>& feedback)
{
    // Starts as a failure so that feedback without a stored plan, which matches neither branch
    // below, ends as PlanningFailure::other.
    Result<std::string, PlannerPromptFailure> prompt = tl::unexpected(PlannerPromptFailure::plan_invalid);
    if (!feedback)
        prompt = planner_initial_prompt(run.team, run.prompt);
    else if (run.plan)
        prompt = planner_revision_prompt(run.team, run.prompt, *run.plan, *feedback);
    if (!prompt)
        return tl::unexpected(PlanningFailure::other);
    auto schema = team_plan_output_schema(run.team);
    if (!schema)
        return tl::unexpected(PlanningFailure::other);
    // append_skill_block checks the size only when it adds a block, so an orchestrator without
    // skills needs this test. 19,500 bytes pass, 19,501 fail.
    if (prompt->size() > MAX_LAUNCHED_PLANNER_PROMPT_BYTES)
        return tl::unexpected(PlanningFailure::too_large);
    auto skills = load_skills(services.database());
    if (!skills)
        return tl::unexpected(PlanningFailure::storage);
    // The blocks go into a copy: the task row keeps the prompt without them, and a copy left half
    // extended by a failure is simply dropped.
    auto launched = *prompt;
    if (!append_skill_blocks(launched, *skills, orchestrator.skill_ids))
        return tl::unexpected(PlanningFailure::too_large);
    return PlannerPrompt{std::move(*prompt), std::move(launched), std::move(*schema)};
}

// Steps 6 to 9: the orchestrator's task and run, noted on the team run and
// launched read-only.
Result<OrchestratorTurn, PlanningFailure> start_orchestrator(const TeamServices& services, const TeamRun& run,
                                                             const TeamMember& orchestrator,
                                                             const WorkspaceSummary& workspace,
                                                             const PlannerPrompt& prompt)
{
    // The order follows the identifiers: the agent run row needs the task's id, and the team run
    // needs the agent run's id.
    auto& database = services.database();
    auto task = insert_task_row(database, prompt.task_prompt, run.workspace_id, run.id);
    if (!task || !save_capability_bindings(database, "task", task->id, orchestrator.skill_ids, orchestrator.plugin_ids))
        return tl::unexpected(PlanningFailure::storage);
    auto agent_run = insert_agent_run_row(database, task->id, orchestrator.agent, orchestrator.model,
                                          orchestrator.provider_id, orchestrator.effort);
    if (!agent_run ||
        !save_capability_bindings(database, "agent", agent_run->id, orchestrator.skill_ids, orchestrator.plugin_ids))
        return tl::unexpected(PlanningFailure::storage);
    // The error is set to an empty inner optional, which clears the column; a field left unset
    // would keep its stored value. An error from an earlier attempt therefore does not outlast a
    // new start.
    TeamRunUpdate update;
    update.orchestrator_agent_run_id = std::optional<std::string>(agent_run->id);
    update.error = std::optional<std::string>{};
    // Written before the launch, so the team run already names its orchestrator run when that run
    // begins.
    auto updated = update_team_run(database, run.id, update);
    if (!updated)
        return tl::unexpected(PlanningFailure::storage);
    // An empty result means that the team run's row no longer exists, which is not a storage
    // error.
    if (!*updated)
        return tl::unexpected(PlanningFailure::other);
    if (!launch_agent_run(services.runs(), *task, *agent_run, workspace, prompt.launched,
                          team_turn_options(false, true, prompt.schema)))
        return tl::unexpected(PlanningFailure::orchestrator_failed);
    // The reply stays empty here; plan_from_turns fills it once the turn has ended.
    return OrchestratorTurn{std::move(*agent_run), std::string(), std::move(*task)};
}

// Steps 10 to 16: the plan of the first turn, of a guidance turn, or of the
// one repair turn.
Result<TeamPlan, PlanningFailure> plan_from_turns(const TeamServices& services, const TeamRun& run,
                                                  const TeamMember& orchestrator, const WorkspaceSummary& workspace,
                                                  OrchestratorTurn turn, const boost::json::value& schema,
                                                  const std::atomic<bool>& cancel)
{
    // Replaces the run record from before the launch with the one the wait returns, which the
    // guidance and the reply reader then use.
    turn.run = TRY(await_orchestrator_turn(services, turn.task.id, turn.run.id, &cancel));
    GuidanceTurn guidance{run.id, orchestrator.id, turn.run, turn.task, workspace, schema, true};
    // Queued guidance goes out before the reply is read, so that a plan changed by a guidance turn
    // is the one that gets parsed.
    auto delivered = TRY(deliver_queued_guidance(services, guidance, &cancel));
    // Stays empty when no guidance turn ran. Otherwise it hands that turn's output mark to the
    // reply reader along with the continued run.
    std::optional<std::int64_t> after;
    if (auto* continued = std::get_if<GuidanceContinued>(&delivered)) {
        turn.run = std::move(continued->run);
        after = continued->output_mark;
    }
    turn.reply = orchestrator_reply_text(services.data_directory(), turn.run, after);

    auto plan = parse_team_plan_reply(turn.reply, run.team);
    if (plan)
        return plan;
    // Failures that another turn cannot mend go back unchanged, without spending the repair turn.
    if (!is_repairable(plan.error()))
        return plan;
    // Checked before the repair prompt is built, so a cancelled run does not start one more turn.
    if (cancel.load())
        return tl::unexpected(PlanningFailure::cancelled);
    auto repair = planner_repair_prompt(plan.error(), enabled_worker_ids(run.team.members));
    if (!repair)
        return tl::unexpected(PlanningFailure::other);
    auto repaired = TRY(resume_orchestrator_turn(services, workspace, turn, *repair, true, schema, &cancel));
    // The second reply is parsed like the first, but its failure is final: nothing loops back to
    // another repair.
    return parse_team_plan_reply(repaired.reply, run.team);
}

// Steps 1 to 21; any failure kind goes to step 22.
Result<void, PlanningFailure> plan_team_run(const TeamServices& services, const std::string& team_run_id,
                                            const WorkspaceSummary& workspace,
                                            const std::optional<std::string>& feedback, const std::atomic<bool>& cancel,
                                            bool& run_missing)
{
    auto& database = services.database();
    auto loaded = lock_and_load_team_run(database, team_run_id);
    if (!loaded)
        return tl::unexpected(PlanningFailure::storage);
    // A deleted run is no failure, since no row is left to mark. The flag tells the caller so,
    // while the result itself reads as success.
    if (!*loaded) {
        run_missing = true;
        return {};
    }
    // Everything up to the second load works on this copy, including the team snapshot. The
    // orchestrator pointer below leads into it, so it must live until the turns are over.
    const auto run = std::move(**loaded);
    if (run.status != TeamRunStatus::planning || run.team.members.empty())
        return tl::unexpected(PlanningFailure::other);
    const auto* orchestrator = planning_orchestrator(run.team);
    if (!orchestrator)
        return tl::unexpected(PlanningFailure::other);

    auto prompt = TRY(build_planner_prompt(services, run, *orchestrator, feedback));
    auto turn = TRY(start_orchestrator(services, run, *orchestrator, workspace, prompt));
    auto plan = TRY(plan_from_turns(services, run, *orchestrator, workspace, std::move(turn), prompt.schema, cancel));

    // The turns ran without the lock, so the run may have been cancelled or deleted meanwhile. A
    // plan is stored only if the status read here is still planning.
    auto current = lock_and_load_team_run(database, team_run_id);
    if (!current)
        return tl::unexpected(PlanningFailure::storage);
    if (!*current || (*current)->status != TeamRunStatus::planning)
        return tl::unexpected(PlanningFailure::other);
    // With auto_dispatch_valid_plans set, the run goes from planning directly to executing;
    // otherwise it stops at awaiting_approval.
    bool dispatch = run.team.policy.auto_dispatch_valid_plans;
    TeamRunUpdate update;
    update.plan = plan;
    update.status = dispatch ? TeamRunStatus::executing : TeamRunStatus::awaiting_approval;
    update.error = std::optional<std::string>{};
    auto stored = update_team_run(database, team_run_id, update);
    if (!stored)
        return tl::unexpected(PlanningFailure::storage);
    if (!*stored)
        return tl::unexpected(PlanningFailure::other);

    // Comes after the update, so the event never announces a plan that failed to be stored.
    record_timeline_event_entries(database, team_run_event_refs(team_run_id, run.workspace_id), "team.plan.ready",
                                  "team", "Agent swarm plan is ready",
                                  {{"status", team_run_status_value(*update.status)},
                                   {"workItemCount", static_cast<std::int64_t>(plan.items.size())}});
    if (dispatch) {
        // Runs on the planning thread and under the same cancel flag, so this call returns only
        // when the execution call does. The test is needed because calling an empty std::function
        // throws.
        if (services.run_team_execution)
            services.run_team_execution(services, team_run_id, workspace, cancel);
        else
            log::error("teams", fmt::format("team run {} was dispatched without a team run engine", team_run_id));
    }
    return {};
}

}  // namespace

// Turns each failure kind into a stored message. It returns nothing, so callers learn the outcome
// from the team run's row and the log.
void run_team_planning(const TeamServices& services, const std::string& team_run_id, const WorkspaceSummary& workspace,
                       const std::optional<std::string>& feedback, const std::atomic<bool>& cancel)
{
    bool run_missing = false;
    auto planned = plan_team_run(services, team_run_id, workspace, feedback, cancel, run_missing);
    if (planned || run_missing)
        return;
    log::warn("teams", fmt::format("planning of team run {} ended without a plan ({})", team_run_id,
                                   static_cast<int>(planned.error())));
    // Only a run still in planning is marked failed; one that was cancelled or moved on in the
    // meantime keeps its status.
    auto current = lock_and_load_team_run(services.database(), team_run_id);
    if (!current || !*current || (*current)->status != TeamRunStatus::planning)
        return;
    // The plan is left unset and so keeps its stored value: a failed revision does not erase the
    // plan it was meant to revise.
    TeamRunUpdate failed;
    failed.status = TeamRunStatus::failed;
    failed.error = std::optional<std::string>(planning_failure_message(planned.error()));
    failed.completed_at = std::optional<std::string>(now_rfc3339());
    if (auto written = update_team_run(services.database(), team_run_id, failed); !written)
        log::warn("teams", fmt::format("team run {} could not be marked failed: {}", team_run_id,
                                       written.error().debug_string()));
}

TeamThreadStart spawn_team_planning(const TeamServices& shared_services, const std::string& team_run_id,
                                    const WorkspaceSummary& workspace, const std::optional<std::string>& feedback)
{
    // Shares ownership with the thread, which may outlive the caller's reference. shared_from_this
    // throws if the object is not owned by a shared_ptr.
    auto services = shared_services.shared_from_this();
    auto& active = services->active_team_runs();
    // Registering comes before the thread starts, and a null flag means that this run is already
    // registered, so no second thread is started for it.
    auto cancel = active.register_active_team_run(team_run_id);
    if (!cancel)
        return TeamThreadStart::already_active;
    // Captures by value, because the reference parameters may be gone by the time the thread reads
    // them.
    bool started = active.start_thread(team_run_id, "qm-team-plan",
                                       [services, team_run_id, workspace, feedback, cancel] {
                                           run_team_planning(*services, team_run_id, workspace, feedback, *cancel);
                                       });
    return started ? TeamThreadStart::started : TeamThreadStart::could_not_start;
}

}  // namespace qm
