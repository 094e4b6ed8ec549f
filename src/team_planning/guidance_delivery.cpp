/*
 * Takes a member's queued messages through delivering to delivered or failed while it runs them as
 * one resumed agent turn. deliver_queued_guidance claims the messages, builds a prompt, hibernates
 * and relaunches the run, records the delivery and then waits for the turn to end. The store lock
 * is taken anew for each claim or status change and is not held by this code during the launch or
 * the wait. Status changes therefore name the status they expect, and a message that has moved on
 * in the meantime is left alone.
 */
#include "team_planning/guidance_delivery.h"

#include "common/time.h"
#include "runs/run_launch.h"
#include "storage/database.h"
#include "team_run_store/team_run_store.h"
#include "team_runs/team_run_record.h"

#include <algorithm>

namespace qm {

namespace {

// Claims the member's queued messages: delivering, error cleared.
Result<std::vector<TeamOrchestratorMessage>, StorageError> claim_messages(const TeamServices& services,
                                                                          const GuidanceTurn& turn)
{
    // The lock covers load, change and write together, so two deliveries cannot claim the same
    // message: the second finds it delivering and skips it.
    auto guard = TRY(lock_storage(services.database()));
    auto run = TRY(load_team_run(*guard, turn.team_run_id));
    if (!run)
        return tl::unexpected(StorageError::validation());
    std::vector<TeamOrchestratorMessage> claimed;
    for (auto& message : run->orchestrator_messages) {
        if (message.delivery != TeamMessageDelivery::queued || message.status != TeamMessageStatus::queued ||
            message.target_member_id != turn.target_member_id)
            continue;
        // The message is changed in the run's own list, which is written back whole, and is copied
        // into claimed after the change, so the copy says delivering too.
        message.status = TeamMessageStatus::delivering;
        message.error.reset();
        claimed.push_back(message);
    }
    // With no match the column is left unwritten, which spares the usual turn without guidance a
    // write.
    if (!claimed.empty())
        TRY(write_orchestrator_messages_column(*guard, turn.team_run_id, run->orchestrator_messages));
    return claimed;
}

// Marks the messages failed; nothing delivered when that worked.
Result<GuidanceOutcome, PlanningFailure> fail_messages(const TeamServices& services, const GuidanceTurn& turn,
                                                       const std::vector<std::string>& ids, TeamMessageStatus from,
                                                       const char* error)
{
    auto changed = set_orchestrator_message_statuses(services, turn.team_run_id, ids, from, TeamMessageStatus::failed,
                                                     std::string(error));
    if (!changed)
        return tl::unexpected(PlanningFailure::storage);
    // None of the ids was still in the expected status, so something else moved them; the caller
    // gets a failure and not a plain "nothing delivered".
    if (*changed != MessageStatusChange::changed)
        return tl::unexpected(PlanningFailure::other);
    return GuidanceOutcome(NothingDelivered{});
}

}  // namespace

// Succeeds when at least one message moved, so `changed` does not promise that all listed ids did.
// Ids that are unknown or in another status are skipped, and an empty list gives nothing_matched
// without a write.
Result<MessageStatusChange, StorageError> set_orchestrator_message_statuses(
    const TeamServices& services, const std::string& team_run_id, const std::vector<std::string>& message_ids,
    TeamMessageStatus from, TeamMessageStatus to, const std::optional<std::string>& error)
{
    auto guard = TRY(lock_storage(services.database()));
    auto run = TRY(load_team_run(*guard, team_run_id));
    if (!run)
        return tl::unexpected(StorageError::validation());
    bool changed = false;
    auto now = now_rfc3339();
    for (auto& message : run->orchestrator_messages) {
        if (message.status != from ||
            std::find(message_ids.begin(), message_ids.end(), message.id) == message_ids.end())
            continue;
        message.status = to;
        // Each move rewrites both fields: going to delivered stamps the time, while going from
        // delivered to failed clears it again. The error is replaced too, so passing none erases
        // an older one.
        message.delivered_at = to == TeamMessageStatus::delivered ? std::optional<std::string>(now) : std::nullopt;
        message.error = error;
        changed = true;
    }
    if (!changed)
        return MessageStatusChange::nothing_matched;
    TRY(write_orchestrator_messages_column(*guard, team_run_id, run->orchestrator_messages));
    return MessageStatusChange::changed;
}

Result<GuidanceOutcome, PlanningFailure> deliver_queued_guidance(const TeamServices& services, const GuidanceTurn& turn,
                                                                 const std::atomic<bool>* stop)
{
    auto claimed = claim_messages(services, turn);
    if (!claimed)
        return tl::unexpected(PlanningFailure::storage);
    if (claimed->empty())
        return GuidanceOutcome(NothingDelivered{});

    std::string prompt(GUIDANCE_HEADER);
    std::vector<std::string> included;
    std::vector<std::string> too_large;
    // Messages are taken in stored order, and one that does not fit does not end the loop. With
    // the prompt at 19,000 bytes, a 497-byte message makes a 500-byte line with its "\n- " prefix
    // and just fits; one of 498 bytes is set aside, yet a later one of 400 bytes can still go in.
    for (const auto& message : *claimed) {
        auto line = "\n- " + message.message;
        if (prompt.size() + line.size() <= MAX_GUIDANCE_PROMPT_BYTES) {
            prompt += line;
            included.push_back(message.id);
        } else {
            too_large.push_back(message.id);
        }
    }
    if (!too_large.empty()) {
        auto marked = fail_messages(services, turn, too_large, TeamMessageStatus::delivering, GUIDANCE_TOO_LARGE);
        // The oversized messages could not be marked, so the turn is given up before launch; the
        // ones that did fit are claimed as well and are moved to failed here.
        if (!marked) {
            (void)set_orchestrator_message_statuses(services, turn.team_run_id, included, TeamMessageStatus::delivering,
                                                    TeamMessageStatus::failed, std::string(GUIDANCE_LAUNCH_FAILED));
            return marked;
        }
    }
    // Every claimed message was too large and is marked failed by now, so there is nothing to
    // launch.
    if (included.empty())
        return GuidanceOutcome(NothingDelivered{});

    // A claimed message never stays delivering when delivery stops early:
    // it moves to failed as far as the store lets it.
    auto stop_with_storage_failure = [&] {
        (void)set_orchestrator_message_statuses(services, turn.team_run_id, included, TeamMessageStatus::delivering,
                                                TeamMessageStatus::failed, std::string(GUIDANCE_LAUNCH_FAILED));
        return tl::unexpected(PlanningFailure::storage);
    };

    // Taken from the run as it was before the relaunch. If its last chunk has sequence 41, the
    // mark is 41, and chunks with a higher sequence belong to the continuation.
    auto output_mark = last_output_sequence(turn.run).value_or(0);
    auto& database = services.database();
    auto hibernated = mark_agent_run_hibernated(database, turn.run.id);
    if (!hibernated)
        return stop_with_storage_failure();
    // The store answered but the run could not be hibernated. The messages fail, yet the result is
    // NothingDelivered, so the caller goes on with the turn it already has.
    if (!*hibernated)
        return fail_messages(services, turn, included, TeamMessageStatus::delivering, GUIDANCE_SESSION_GONE);
    if (!refresh_task_status(database, turn.task.id))
        return stop_with_storage_failure();

    // Loaded again so that the launch works from the run as hibernation left it, not from the
    // older copy in turn.run.
    auto resumable = lock_and_load_agent_run(database, turn.run.id);
    // The && chain stops at the first failure, so a load error, a vanished run and a refused
    // launch all end as GUIDANCE_LAUNCH_FAILED.
    bool launched = resumable && *resumable &&
                    launch_agent_run(services.runs(), turn.task, **resumable, turn.workspace, prompt,
                                     team_turn_options(true, turn.read_only, turn.output_schema));
    if (!launched)
        return fail_messages(services, turn, included, TeamMessageStatus::delivering, GUIDANCE_LAUNCH_FAILED);

    // Marked once the launch has succeeded and before the wait, so during the turn the messages
    // already read as delivered.
    auto delivered = set_orchestrator_message_statuses(services, turn.team_run_id, included,
                                                       TeamMessageStatus::delivering, TeamMessageStatus::delivered,
                                                       std::nullopt);
    // The continuation is running: whatever the marking says, it is awaited
    // or stopped before this returns, never left behind.
    if (!delivered || *delivered != MessageStatusChange::changed) {
        auto run = wait_for_team_agent_run(services, turn.run.id, stop);
        if (!run)
            abandon_agent_turn(services, turn.task.id, turn.run.id);
        // The messages may still be delivering, so they are settled by how the run ended:
        // delivered if it completed, otherwise failed. The caller gets an error in both cases,
        // because the earlier marking did not work.
        bool completed = run && run->status == AgentRunStatus::completed;
        (void)set_orchestrator_message_statuses(services, turn.team_run_id, included, TeamMessageStatus::delivering,
                                                completed ? TeamMessageStatus::delivered : TeamMessageStatus::failed,
                                                completed ? std::nullopt
                                                          : std::optional<std::string>(GUIDANCE_NOT_COMPLETED));
        return tl::unexpected(delivered ? PlanningFailure::other : PlanningFailure::storage);
    }

    // A read-only turn goes through await_orchestrator_turn, which also rejects changed files and
    // abandons the turn itself when the wait fails. A worker may change files, so it is just
    // waited for, and has to be abandoned here when no run comes back.
    if (turn.read_only) {
        if (auto run = await_orchestrator_turn(services, turn.task.id, turn.run.id, stop))
            return GuidanceOutcome(GuidanceContinued{std::move(*run), output_mark});
    } else {
        auto run = wait_for_team_agent_run(services, turn.run.id, stop);
        if (!run)
            abandon_agent_turn(services, turn.task.id, turn.run.id);
        else if (run->status == AgentRunStatus::completed)
            return GuidanceOutcome(GuidanceContinued{std::move(*run), output_mark});
    }
    // Reached when the continuation did not complete or was rejected. The messages are delivered
    // by now, so that is the status to move from; delivering would match none of them.
    return fail_messages(services, turn, included, TeamMessageStatus::delivered, GUIDANCE_NOT_COMPLETED);
}

Result<AgentRun, PlanningFailure> continue_worker_with_guidance(
    const TeamServices& services, const std::string& team_run_id, const std::string& member_id, const AgentRun& run,
    const AgentTask& task, const WorkspaceSummary& workspace, const std::atomic<bool>* stop)
{
    // A worker edits its worktree and answers in its own words.
    GuidanceTurn turn{team_run_id, member_id, run, task, workspace, std::nullopt, false};
    // A delivery failure is passed on, while messages that merely failed come back as
    // NothingDelivered and leave the worker's own result standing.
    auto delivered = TRY(deliver_queued_guidance(services, turn, stop));
    if (auto* continued = std::get_if<GuidanceContinued>(&delivered))
        return std::move(continued->run);
    // No continuation took place, so the caller gets a copy of the run it passed in.
    return run;
}

}  // namespace qm
