#pragma once
// Handing queued guidance to a team member at its turn boundary: the
// member's queued messages become one continuation turn of the same agent
// session, and each message records how its delivery went.

#include "team_planning/orchestrator_turn.h"
#include "teams/orchestrator_messages.h"

#include <variant>

namespace qm {

inline constexpr std::string_view GUIDANCE_HEADER =
    "User guidance queued while your previous turn was active. Treat it as additional steering for the same "
    "assignment, then continue and return an updated final response:\n";
inline constexpr std::size_t MAX_GUIDANCE_PROMPT_BYTES = 19'500;

inline constexpr const char* GUIDANCE_TOO_LARGE =
    "The queued guidance was too large to fit in a safe continuation prompt.";
inline constexpr const char* GUIDANCE_SESSION_GONE = "The agent session was no longer available for queued guidance.";
inline constexpr const char* GUIDANCE_LAUNCH_FAILED =
    "The queued guidance could not be launched at the next turn boundary.";
inline constexpr const char* GUIDANCE_NOT_COMPLETED =
    "The queued guidance was delivered, but the continuation did not complete.";

struct GuidanceContinued {
    AgentRun run;
    // The newest output chunk's sequence before the continuation, 0 for none.
    std::int64_t output_mark = 0;
};
struct NothingDelivered {};
using GuidanceOutcome = std::variant<NothingDelivered, GuidanceContinued>;

struct GuidanceTurn {
    std::string team_run_id;
    std::string target_member_id;
    AgentRun run;
    AgentTask task;
    WorkspaceSummary workspace;
    std::optional<boost::json::value> output_schema;
    bool read_only = false;
};

Result<GuidanceOutcome, PlanningFailure> deliver_queued_guidance(const TeamServices& services, const GuidanceTurn& turn,
                                                                 const std::atomic<bool>* stop = nullptr);

// The delivery at a team worker's end: its run as it ended, continued by
// the guidance queued for its member when there was any.
Result<AgentRun, PlanningFailure> continue_worker_with_guidance(
    const TeamServices& services, const std::string& team_run_id, const std::string& member_id, const AgentRun& run,
    const AgentTask& task, const WorkspaceSummary& workspace, const std::atomic<bool>* stop);

enum class MessageStatusChange : std::uint8_t { changed, nothing_matched };
// Moves the listed messages that are in `from` to `to` in one
// load-change-write under the store lock.
Result<MessageStatusChange, StorageError> set_orchestrator_message_statuses(
    const TeamServices& services, const std::string& team_run_id, const std::vector<std::string>& message_ids,
    TeamMessageStatus from, TeamMessageStatus to, const std::optional<std::string>& error);

}  // namespace qm
