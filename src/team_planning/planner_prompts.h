#pragma once
// Every text the planner sends to a team's orchestrator, and the JSON Schema
// its answer must follow.

#include "runs/run_records.h"
#include "teams/team_model.h"
#include "teams/team_plan.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class PlannerPromptFailure : std::uint8_t {
    team_invalid,
    goal_invalid,
    feedback_invalid,
    plan_invalid,
    too_long,
    too_large,
    repair_invalid,
};

enum class PlanningFailure : std::uint8_t;

inline constexpr std::size_t MAX_GOAL_BYTES = 16'384;
inline constexpr std::size_t MAX_FEEDBACK_BYTES = 4'000;
inline constexpr std::size_t MAX_PLANNER_PROMPT_BYTES = 20'000;
inline constexpr std::size_t MAX_LAUNCHED_PLANNER_PROMPT_BYTES = 19'500;
inline constexpr std::size_t MAX_REPAIR_PROMPT_BYTES = 4'096;

// The trimmed text has 3..maximum bytes, and the whole text holds no NUL and
// no control character other than tab, line feed and carriage return.
bool is_valid_prompt_text(std::string_view text, std::size_t maximum);
Result<void, PlannerPromptFailure> check_planning_inputs(const TeamSummary& team, std::string_view goal);

void append_planner_system_prompt(std::string& prompt);
void append_team_roster(std::string& prompt, const TeamSummary& team);
std::string_view team_role_preset_label(TeamRolePreset preset);

Result<std::string, PlannerPromptFailure> planner_initial_prompt(const TeamSummary& team, std::string_view goal);
Result<std::string, PlannerPromptFailure> planner_revision_prompt(const TeamSummary& team, std::string_view goal,
                                                                  const TeamPlan& plan, std::string_view feedback);

// Appends one skill block when the prompt then stays within 19,500 bytes;
// otherwise leaves the prompt unchanged and fails with too_large. A skill's
// text that holds the closing tag cannot end its block early: each "<" of a
// closing tag inside it is escaped as "&lt;".
Result<void, PlannerPromptFailure> append_skill_block(std::string& prompt, std::string_view slug, std::int64_t version,
                                                      std::string_view text);
// The blocks of the enabled skills among `skill_ids`, in the order given.
Result<void, PlannerPromptFailure> append_skill_blocks(std::string& prompt, const std::vector<Skill>& skills,
                                                       const std::vector<std::string>& skill_ids);

Result<std::string, PlannerPromptFailure> planner_repair_prompt(PlanningFailure kind,
                                                                const std::vector<std::string>& worker_ids);

boost::json::value string_array_schema(std::int64_t maximum);
// None when the team fails its gate or allows fewer than one work item.
std::optional<boost::json::value> team_plan_output_schema(const TeamSummary& team);

}  // namespace qm
