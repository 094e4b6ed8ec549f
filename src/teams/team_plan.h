#pragma once
// A team run's plan: a summary and work items, each assigned to one worker;
// its one JSON form, its readers and writer, and the cutting of dependency
// levels into the waves in which work items are dispatched. What a plan must
// satisfy to run is team_runs/plan_validation.h.

#include "common/json/record.h"
#include "common/result.h"
#include "teams/team_model.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct TeamPlanWorkItem {
    std::string assignee_member_id;
    std::vector<std::string> completion_criteria;
    std::vector<std::string> depends_on;
    std::vector<std::string> file_hints;
    std::string id;
    std::string instructions;
    std::string title;
    std::vector<std::string> user_review_criteria;
    friend bool operator==(const TeamPlanWorkItem&, const TeamPlanWorkItem&) = default;
};
BOOST_DESCRIBE_STRUCT(TeamPlanWorkItem, (),
                      (assignee_member_id, completion_criteria, depends_on, file_hints, id, instructions, title,
                       user_review_criteria))

struct TeamPlan {
    std::vector<TeamPlanWorkItem> items;
    std::string summary;
    friend bool operator==(const TeamPlan&, const TeamPlan&) = default;
};
BOOST_DESCRIBE_STRUCT(TeamPlan, (), (items, summary))

// The eight keys of a work item, in their written order.
inline constexpr std::string_view TEAM_PLAN_WORK_ITEM_KEYS[] = {
    "assigneeMemberId",   "completionCriteria", "dependsOn", "fileHints", "id", "instructions", "title",
    "userReviewCriteria",
};
bool is_team_plan_work_item_key(std::string_view key);

// A parsed JSON value (a reply or a request); all ten keys required, null
// accepted nowhere, unknown keys skipped.
Result<TeamPlan, std::string> read_team_plan_value(const boost::json::value& value);
// The `plan` of an approval request: null is none.
Result<std::optional<TeamPlan>, std::string> read_team_plan_request_value(const boost::json::value& value);
// Stored text: as the value reader, and a key given twice fails.
Result<TeamPlan, std::string> read_team_plan_text(std::string_view text);

boost::json::value serialize_team_plan(const TeamPlan& plan);
// Compact text of serialize_team_plan.
std::string team_plan_text(const TeamPlan& plan);

// True at the first member whose id equals `id` byte for byte.
bool has_member_id(const std::vector<TeamMember>& members, std::string_view id);

// Each level in order, cut from the front into pieces of `chunk_size` ids
// (at least 1); empty levels give no wave.
using WorkItemLevels = std::vector<std::vector<std::string>>;
std::vector<std::vector<std::string>> chunk_work_item_waves(WorkItemLevels levels, std::size_t chunk_size);

}  // namespace qm
