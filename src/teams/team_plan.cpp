/*
 * Reads a team plan from JSON, writes it back, and cuts dependency levels into waves. Stored text
 * is parsed, checked for repeated keys and then handed to the same value reader that serves
 * requests, so both routes accept the same shape.
 */
#include "teams/team_plan.h"

#include "common/json/json_text.h"
#include "common/json/parse_noting_repeated_key.h"

#include <algorithm>

namespace qm {

bool is_team_plan_work_item_key(std::string_view key)
{
    return std::find(std::begin(TEAM_PLAN_WORK_ITEM_KEYS), std::end(TEAM_PLAN_WORK_ITEM_KEYS), key) !=
           std::end(TEAM_PLAN_WORK_ITEM_KEYS);
}

Result<TeamPlan, std::string> read_team_plan_value(const boost::json::value& value)
{
    return record::read<TeamPlan>(value);
}

Result<std::optional<TeamPlan>, std::string> read_team_plan_request_value(const boost::json::value& value)
{
    if (value.is_null())
        return std::optional<TeamPlan>{};
    return std::optional<TeamPlan>(TRY(read_team_plan_value(value)));
}

Result<TeamPlan, std::string> read_team_plan_text(std::string_view text)
{
    boost::system::error_code error;
    auto parsed = parse_json_noting_repeated_key(text, error);
    if (error)
        return tl::unexpected(error.message());
    // A parsed object holds a key only once, so a repeat cannot be seen in `parsed.value` and has
    // to be caught by this flag before the plan is read.
    if (parsed.repeated_key)
        return tl::unexpected(std::string("duplicate field in plan"));
    return read_team_plan_value(parsed.value);
}

boost::json::value serialize_team_plan(const TeamPlan& plan) { return record::write(plan); }

std::string team_plan_text(const TeamPlan& plan) { return to_json_text(serialize_team_plan(plan)); }

bool has_member_id(const std::vector<TeamMember>& members, std::string_view id)
{
    return std::any_of(members.begin(), members.end(), [&](const TeamMember& member) { return member.id == id; });
}

std::vector<std::vector<std::string>> chunk_work_item_waves(WorkItemLevels levels, std::size_t chunk_size)
{
    // A size of 0 would leave `start` where it is and the loop below would never end.
    chunk_size = std::max<std::size_t>(chunk_size, 1);
    std::vector<std::vector<std::string>> waves;
    for (auto& level : levels) {
        for (std::size_t start = 0; start < level.size(); start += chunk_size) {
            // Five ids with a chunk size of 2 end at 2, 4 and 5, giving waves of 2, 2 and 1. A
            // wave never mixes levels, and the ids are moved out of `levels`, which is this
            // function's own copy.
            auto end = std::min(level.size(), start + chunk_size);
            waves.emplace_back(std::make_move_iterator(level.begin() + static_cast<std::ptrdiff_t>(start)),
                               std::make_move_iterator(level.begin() + static_cast<std::ptrdiff_t>(end)));
        }
    }
    return waves;
}

}  // namespace qm
