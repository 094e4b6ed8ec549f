/*
 * Carries out the approval of a team run's plan or the request to revise it, with the load and
 * update helpers both use. Either decision checks the request, loads the run and tests its status,
 * loads the workspace, refuses a run that is still active, stores the new state, records a
 * timeline event and then starts the thread. The run loaded at the start is kept unchanged, as the
 * copy to restore from if the thread does not start.
 */
#include "team_planning/plan_decisions.h"

#include "agents/agent_errors.h"
#include "common/log.h"
#include "common/uuid.h"
#include "runs/run_frame.h"
#include "storage/storage_error.h"
#include "team_planning/planner_prompts.h"
#include "team_planning/team_planning.h"
#include "team_runs/plan_validation.h"
#include "team_runs/team_run_record.h"
#include "timeline/timeline_recording.h"

#include <fmt/format.h>

namespace qm {

namespace {

// Planning counts as well as awaiting approval, so the status alone does not tell whether a
// planner is at work; the callers ask active_team_runs() for that.
bool awaits_plan_decision(TeamRunStatus status)
{
    return status == TeamRunStatus::planning || status == TeamRunStatus::awaiting_approval;
}

// Puts the fields an approval or revision wrote back as they were.
void restore_run(const TeamServices& services, const TeamRun& before)
{
    // The two updates below set these four fields between them, so a field added to either has to
    // be undone here too. A failed restore is only logged, as the caller returns an error in any
    // case.
    TeamRunUpdate undo;
    undo.status = before.status;
    undo.plan = before.plan;
    undo.error = before.error;
    undo.revision_round = before.revision_round;
    if (auto restored = update_team_run(services.database(), before.id, undo); !restored)
        log::error("teams",
                   fmt::format("team run {} could not be restored: {}", before.id, restored.error().debug_string()));
}

}  // namespace

Result<TeamRun, CommandError> load_team_run_for_command(const TeamServices& services, const std::string& run_id)
{
    // The store answers in two layers: an error when the access fails and an empty optional when
    // no run has the id. Both are tested before the run is moved out.
    auto run = lock_and_load_team_run(services.database(), run_id);
    if (!run)
        return tl::unexpected(command_error_from_storage_error(run.error()));
    if (!*run)
        return tl::unexpected(AGENT_NOT_FOUND);
    return std::move(**run);
}

Result<TeamRun, CommandError> update_team_run_for_command(const TeamServices& services, const std::string& run_id,
                                                          const TeamRunUpdate& update)
{
    auto updated = update_team_run(services.database(), run_id, update);
    if (!updated)
        return tl::unexpected(command_error_from_storage_error(updated.error()));
    if (!*updated)
        return tl::unexpected(AGENT_NOT_FOUND);
    return std::move(**updated);
}

Result<boost::json::value, PlanApprovalError> approve_team_plan(const TeamServices& services,
                                                                const ApproveTeamPlanRequest& request,
                                                                DocumentForm form)
{
    if (!parse_uuid(request.run_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto run = TRY(load_team_run_for_command(services, request.run_id));
    if (!awaits_plan_decision(run.status))
        return tl::unexpected(AGENT_INVALID_STATE);
    // A plan sent with the request wins over the stored one; either is checked against the run's
    // team before it is used.
    auto plan = request.plan ? request.plan : run.plan;
    if (!plan)
        return tl::unexpected(refusal(AGENT_INVALID_ARGUMENT, "teams", "no plan to approve"));
    if (auto checked = check_team_plan(run.team, *plan); !checked) {
        auto why = describe_plan_refusal(run.team, *plan, checked.error());
        log::warn("teams", fmt::format("plan of team run {} refused: {}", run.id, why));
        return tl::unexpected(PlanApprovalError(AGENT_INVALID_ARGUMENT, std::move(why)));
    }
    auto workspace = TRY(load_workspace_for_agent_request(services.runs(), run.workspace_id));
    // A run is never left executing without a thread: a run whose planner
    // still works, or no engine to run it, is refused before anything is
    // written.
    if (services.active_team_runs().is_active(run.id))
        return tl::unexpected(AGENT_INVALID_STATE);
    if (!services.spawn_team_run_thread)
        return tl::unexpected(AGENT_OPERATION_FAILED);

    // Plan and status are stored in one update, ahead of the thread start, because the starter is
    // handed the run's id and workspace but not the plan.
    TeamRunUpdate update;
    update.plan = *plan;
    update.status = TeamRunStatus::executing;
    update.error = std::optional<std::string>{};
    TRY(update_team_run_for_command(services, run.id, update));
    record_timeline_event_entries(services.database(), team_run_event_refs(run.id, run.workspace_id),
                                  "team.plan.approved", "team", "Agent swarm plan approved",
                                  {{"status", boost::json::value("executing")}});
    // The run returned by the update was dropped, so run still holds the earlier values and can
    // serve for the restore.
    if (services.spawn_team_run_thread(services, run.id, workspace) != TeamThreadStart::started) {
        restore_run(services, run);
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    // The hook is optional and is reached only once the thread has started, so a failed approval
    // triggers no sync.
    if (services.sync_team_board)
        services.sync_team_board(services, run);
    return agent_command_snapshot_reply(services.runs(), run.workspace_id, form);
}

Result<boost::json::value, CommandError> revise_team_plan(const TeamServices& services,
                                                          const ReviseTeamPlanRequest& request, DocumentForm form)
{
    // The prompt check further down measures the trimmed message and wants at least 3 bytes, so
    // "ok" is refused there with 2.
    if (!parse_uuid(request.run_id) || !is_valid_agent_message(request.message, 1))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    // The planner takes only feedback it can send: checked before any write.
    if (!is_valid_prompt_text(request.message, MAX_FEEDBACK_BYTES))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto run = TRY(load_team_run_for_command(services, request.run_id));
    // With a maximum of 2, a run at round 0 or 1 may be revised and moves to 1 or 2; at 2 it is
    // refused.
    if (!awaits_plan_decision(run.status) || run.revision_round >= run.team.policy.max_revision_rounds)
        return tl::unexpected(AGENT_INVALID_STATE);
    auto workspace = TRY(load_workspace_for_agent_request(services.runs(), run.workspace_id));
    if (services.active_team_runs().is_active(run.id))
        return tl::unexpected(AGENT_INVALID_STATE);

    // Unlike an approval, a revision leaves the update's plan unset.
    TeamRunUpdate update;
    update.status = TeamRunStatus::planning;
    update.revision_round = run.revision_round + 1;
    update.error = std::optional<std::string>{};
    TRY(update_team_run_for_command(services, run.id, update));
    record_timeline_event_entries(services.database(), team_run_event_refs(run.id, run.workspace_id),
                                  "team.plan.revision-requested", "team", "Agent swarm plan revision requested",
                                  {{"message", boost::json::value(request.message)},
                                   {"status", boost::json::value("planning")},
                                   {"revisionRound", boost::json::value(*update.revision_round)}});
    // The restore also puts the old round back, so an attempt whose thread did not start uses up
    // no revision.
    if (spawn_team_planning(services, run.id, workspace, request.message) != TeamThreadStart::started) {
        restore_run(services, run);
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    return agent_command_snapshot_reply(services.runs(), run.workspace_id, form);
}

}  // namespace qm
