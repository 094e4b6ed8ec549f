#pragma once
// Turning one orchestrator turn into a validated plan or a reason for
// rejection: the reply text of the turn, its cleaning, the search for the
// plan in it and the check against the team; and the reasons why planning
// can end without a plan, with the texts stored on the team run.

#include "run_records/lifecycle_batch.h"
#include "teams/team_model.h"
#include "teams/team_plan.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The first five are the kinds a reply can be rejected with; the planner
// answers them with one repair turn.
enum class PlanningFailure : std::uint8_t {
    unreadable,
    assignee,
    dependency,
    empty,
    limit,
    orchestrator_failed,
    too_large,
    storage,
    cancelled,
    other,
};

bool is_repairable(PlanningFailure kind);
const char* planning_failure_message(PlanningFailure kind);

inline constexpr std::size_t MAX_PLAN_REPLY_BYTES = 262'144;

// The run's "quillmarrow-final-output.json": opened beneath the data
// folder's descriptor without following links, checked with fstat, at most
// 262,144 bytes of valid, non-blank UTF-8; none for every other case.
std::optional<std::string> read_final_output_file(const std::filesystem::path& data_directory, std::string_view run_id);

// The final-output file's text, else the output chunks joined by line
// feeds (only those after `after_sequence` when given).
std::string orchestrator_reply_text(const std::filesystem::path& data_directory, const AgentRun& run,
                                    std::optional<std::int64_t> after_sequence);

Result<TeamPlan, PlanningFailure> parse_team_plan_reply(std::string_view reply, const TeamSummary& team);
// The first plan found in the value, searching at most three levels below it.
std::optional<TeamPlan> find_team_plan_in_value(const boost::json::value& value, int depth);

}  // namespace qm
