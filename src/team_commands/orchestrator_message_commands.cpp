/*
 * Queues user messages for the agents of a team run and cancels those still waiting. Sending first
 * picks the target member and the live agent run serving it, then checks all of it again and
 * appends the message under one hold of the store lock, because the run can move on between the
 * two. Cancelling finds and changes the message under such a hold as well. Both rewrite the run's
 * whole message list, and after that record a timeline event and answer with the workspace
 * snapshot.
 */
#include "team_commands/orchestrator_message_commands.h"

#include "agents/agent_errors.h"
#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "runs/run_frame.h"
#include "runs/run_records.h"
#include "storage/database.h"
#include "storage/storage_error.h"
#include "team_commands/plan_commands.h"
#include "team_planning/guidance_delivery.h"
#include "team_run_store/team_run_store.h"
#include "team_runs/team_run_record.h"

#include <algorithm>

namespace qm {

namespace {

// The states in which an agent run can still take a message; any other status makes the target
// unreachable.
bool is_live_run_status(AgentRunStatus status)
{
    return status == AgentRunStatus::queued || status == AgentRunStatus::preparing || status == AgentRunStatus::running;
}

// Lower is better. The last case stands for queued, as target_agent_run asks only about live runs.
int live_rank(AgentRunStatus status)
{
    return status == AgentRunStatus::running ? 0 : status == AgentRunStatus::preparing ? 1 : 2;
}

// The result points into `team`, so it is valid only while that team is alive and its member list
// unchanged. A disabled member is treated like one that does not exist.
const TeamMember* enabled_member(const TeamSummary& team, const std::string& id)
{
    for (const auto& member : team.members)
        if (member.enabled && member.id == id)
            return &member;
    return nullptr;
}

// The agent run that serves the target now; none when it has no live run.
std::optional<std::string> target_agent_run(const TeamServices& services, const TeamRun& run, const TeamMember& target)
{
    // The orchestrator can be reached only while the run is being planned; after that its agent
    // run no longer counts, even if it is still live.
    if (target.role == TeamMemberRole::orchestrator) {
        if (run.status != TeamRunStatus::planning || !run.orchestrator_agent_run_id)
            return std::nullopt;
        auto agent = lock_and_load_agent_run(services.database(), *run.orchestrator_agent_run_id);
        if (!agent || !*agent || !is_live_run_status((*agent)->status))
            return std::nullopt;
        return (*agent)->id;
    }
    // A worker may have several running items, so the best rank wins. With a preparing run first
    // (rank 1) and a running one second (rank 0), the second replaces the first. The strict
    // comparison keeps the earlier item on a tie.
    std::optional<std::pair<int, std::string>> best;
    for (const auto& item : run.work_items) {
        if (item.assignee_member_id != target.id || item.status != TeamWorkItemStatus::running || !item.agent_run_id)
            continue;
        // A load failure is handled like a finished run: the item is passed over and the others
        // are still tried.
        auto agent = lock_and_load_agent_run(services.database(), *item.agent_run_id);
        if (!agent || !*agent || !is_live_run_status((*agent)->status))
            continue;
        auto rank = live_rank((*agent)->status);
        if (!best || rank < best->first)
            best = std::pair{rank, (*agent)->id};
    }
    if (!best)
        return std::nullopt;
    return best->second;
}

// The re-check and append under one hold of the store lock.
Result<std::optional<TeamRun>, StorageError> append_orchestrator_message(Connection& connection,
                                                                         const std::string& team_run_id,
                                                                         const std::string& agent_run_id,
                                                                         const TeamOrchestratorMessage& message)
{
    // The run is read afresh, since the caller's copy was loaded before the lock was taken and may
    // be out of date.
    auto run = TRY(load_team_run(connection, team_run_id));
    // An empty result means the run is gone, which the caller reports as not found. Every refused
    // check below is a validation error instead, reported as an invalid state.
    if (!run)
        return std::optional<TeamRun>{};
    auto invalid = [] { return tl::unexpected(StorageError::validation()); };
    const auto* target = message.target_member_id ? enabled_member(run->team, *message.target_member_id) : nullptr;
    if (!target)
        return invalid();
    // These are the conditions of target_agent_run again, now tied to the agent run chosen there.
    // If the work has passed to another agent run in the meantime, the message is refused rather
    // than redirected.
    if (target->role == TeamMemberRole::orchestrator) {
        if (run->status != TeamRunStatus::planning || run->orchestrator_agent_run_id != agent_run_id)
            return invalid();
    } else {
        bool serving = std::any_of(run->work_items.begin(), run->work_items.end(), [&](const auto& item) {
            return item.assignee_member_id == target->id && item.status == TeamWorkItemStatus::running &&
                   item.agent_run_id == agent_run_id;
        });
        if (!serving)
            return invalid();
    }
    if (message.status != TeamMessageStatus::queued || message.delivery != TeamMessageDelivery::queued)
        return invalid();
    auto agent = TRY(load_agent_run_in_full(connection, agent_run_id));
    if (!agent || !is_live_run_status(agent->status))
        return invalid();
    auto& messages = run->orchestrator_messages;
    // The limit counts every message in the list, whatever its status. The id must be new because
    // cancelling finds a message by its id alone.
    if (messages.size() >= MAX_ORCHESTRATOR_MESSAGES ||
        std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.id == message.id; }))
        return invalid();
    // The column is written as a whole list, so a message stored by someone else between the load
    // and this write would be lost; the lock held by the caller rules that out.
    messages.push_back(message);
    TRY(write_orchestrator_messages_column(connection, team_run_id, messages));
    return load_team_run(connection, team_run_id);
}

}  // namespace

Result<JsonReplyText, CommandError> send_team_orchestrator_message(TeamServices& services,
                                                                   const SendTeamMessageRequest& request,
                                                                   DocumentForm form)
{
    // Bad input is turned away before the store is touched. The message length and content are
    // checked here as sent, and again after trimming.
    if (!parse_uuid(request.run_id) || !is_valid_agent_message(request.message, 1))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    // Queued is the only delivery this command takes; any other is refused as an invalid state,
    // not as a bad argument.
    if (request.delivery != TeamMessageDelivery::queued)
        return tl::unexpected(AGENT_INVALID_STATE);
    auto run = TRY(load_team_run_for_command(services, request.run_id));
    // An enabled orchestrator is required even when the message goes to another member. The first
    // one in the member list is also the default target.
    const TeamMember* orchestrator = nullptr;
    for (const auto& member : run.team.members)
        if (member.enabled && member.role == TeamMemberRole::orchestrator) {
            orchestrator = &member;
            break;
        }
    if (!orchestrator)
        return tl::unexpected(AGENT_INVALID_STATE);
    auto target_id = request.target_member_id.value_or(orchestrator->id);
    if (!parse_uuid(target_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    // The id may come from the request, so it has to belong to an enabled member of this run's
    // team.
    const auto* target = enabled_member(run.team, target_id);
    if (!target)
        return tl::unexpected(AGENT_INVALID_STATE);
    auto agent_run_id = target_agent_run(services, run, *target);
    if (!agent_run_id)
        return tl::unexpected(AGENT_INVALID_STATE);

    auto id = new_uuid_v4();
    if (!id)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    // Status and delivery are left at their defaults, which must both be queued or
    // append_orchestrator_message refuses the message.
    TeamOrchestratorMessage message;
    message.created_at = now_rfc3339();
    message.id = id->hyphenated();
    message.message = std::string(trim(request.message));
    message.target_member_id = target_id;
    if (!is_valid_new_orchestrator_message(message))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);

    // The lambda limits the lock to the append, so it is released before the timeline event and
    // the snapshot use the store.
    auto appended = [&]() -> Result<std::optional<TeamRun>, StorageError> {
        auto guard = TRY(lock_storage(services.database()));
        return append_orchestrator_message(*guard, run.id, *agent_run_id, message);
    }();
    // A validation error here means that the run, target or agent changed since the checks above,
    // or that the list is full, so it becomes an invalid state. Other store errors keep their own
    // meaning.
    if (!appended)
        return tl::unexpected(appended.error().kind() == StorageError::Kind::Validation
                                  ? AGENT_INVALID_STATE
                                  : command_error_from_storage_error(appended.error()));
    if (!*appended)
        return tl::unexpected(AGENT_NOT_FOUND);
    record_timeline_event_with_field(services.database(), team_run_event_refs(run.id, run.workspace_id),
                                     "team.message.sent", "team", "Message queued for agent swarm",
                                     {"message", boost::json::value(request.message)});
    return agent_command_snapshot_text(services.runs(), run.workspace_id, form);
}

Result<JsonReplyText, CommandError> cancel_team_orchestrator_message(TeamServices& services,
                                                                     const CancelTeamMessageRequest& request,
                                                                     DocumentForm form)
{
    if (!parse_uuid(request.run_id) || !parse_uuid(request.message_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto run = TRY(load_team_run_for_command(services, request.run_id));
    auto cancelled = [&]() -> Result<void, StorageError> {
        auto guard = TRY(lock_storage(services.database()));
        // The list to be changed must come from this load and not from `run`, or messages added
        // since then would be overwritten.
        auto current = TRY(load_team_run(*guard, run.id));
        if (!current)
            return tl::unexpected(StorageError::validation());
        auto& messages = current->orchestrator_messages;
        auto found = std::find_if(messages.begin(), messages.end(),
                                  [&](const auto& m) { return m.id == request.message_id; });
        // Only a message still waiting in both fields can be cancelled, so a second cancel of the
        // same message is refused.
        if (found == messages.end() || found->delivery != TeamMessageDelivery::queued ||
            found->status != TeamMessageStatus::queued)
            return tl::unexpected(StorageError::validation());
        // The message is marked and not removed, so it stays in the run's list and still counts
        // towards the message limit.
        found->status = TeamMessageStatus::cancelled;
        found->error.reset();
        return write_orchestrator_messages_column(*guard, run.id, messages);
    }();
    // An absent run or message, one no longer waiting and a store failure all get this same
    // answer, and no timeline event is recorded.
    if (!cancelled)
        return tl::unexpected(AGENT_INVALID_STATE);
    record_timeline_event_with_field(services.database(), team_run_event_refs(run.id, run.workspace_id),
                                     "team.message.cancelled", "team", "Queued agent swarm message cancelled",
                                     {"messageId", boost::json::value(request.message_id)});
    return agent_command_snapshot_text(services.runs(), run.workspace_id, form);
}

}  // namespace qm
