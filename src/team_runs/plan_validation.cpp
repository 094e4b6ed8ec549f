#include "team_runs/plan_validation.h"

#include "common/uuid.h"

#include <algorithm>
#include <map>
#include <set>

namespace qm {

namespace {

using F = PlanValidationFailure;

bool texts_within(const std::vector<std::string>& texts, std::size_t min_count, std::size_t max_count,
                  std::size_t max_bytes)
{
    if (texts.size() < min_count || texts.size() > max_count)
        return false;
    return std::all_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return is_valid_team_text(text, max_bytes, 1); });
}

std::optional<F> check_item(const TeamPlanWorkItem& item, const std::set<std::string>& plan_ids,
                            std::set<std::string>& seen, const ValidatedTeam& team)
{
    if (!is_work_item_id(item.id) || !seen.insert(item.id).second)
        return F::invalidItemId;
    if (!is_valid_team_text(item.title, 160, 1) || !is_valid_team_text(item.instructions, 12'000, 3))
        return F::invalidField;
    if (!texts_within(item.completion_criteria, 1, 12, 500) || !texts_within(item.file_hints, 0, 100, 4096) ||
        !texts_within(item.user_review_criteria, 0, 12, 500))
        return F::invalidField;
    if (!parse_uuid(item.assignee_member_id))
        return F::invalidField;
    if (item.depends_on.size() > MAX_WORK_ITEM_DEPENDENCIES)
        return F::tooManyDependencies;
    if (std::find(item.depends_on.begin(), item.depends_on.end(), item.id) != item.depends_on.end())
        return F::selfDependency;
    std::set<std::string> distinct(item.depends_on.begin(), item.depends_on.end());
    if (distinct.size() != item.depends_on.size())
        return F::duplicateDependency;
    for (const auto& dependency : item.depends_on) {
        if (!is_work_item_id(dependency))
            return F::invalidField;
        if (!plan_ids.contains(dependency))
            return F::unknownDependency;
    }
    const auto& workers = team.enabled_worker_ids;
    if (std::find(workers.begin(), workers.end(), item.assignee_member_id) == workers.end())
        return has_member_id(team.team.members, item.assignee_member_id) ? F::assigneeNotWorker : F::unknownAssignee;
    return std::nullopt;
}

}  // namespace

bool is_work_item_id(std::string_view id)
{
    if (id.empty() || id.size() > 80)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

Result<WorkItemLevels, PlanValidationFailure> order_work_item_levels(const std::vector<TeamPlanWorkItem>& items)
{
    if (items.empty())
        return tl::unexpected(F::invalidField);
    if (items.size() > MAX_PLAN_WORK_ITEMS)
        return tl::unexpected(F::limitExceeded);
    std::set<std::string> ids;
    for (const auto& item : items)
        if (!ids.insert(item.id).second)
            return tl::unexpected(F::invalidItemId);
    std::map<std::string, std::set<std::string>> pending;
    for (const auto& item : items) {
        if (!is_work_item_id(item.id))
            return tl::unexpected(F::invalidField);
        if (item.depends_on.size() > MAX_WORK_ITEM_DEPENDENCIES)
            return tl::unexpected(F::tooManyDependencies);
        std::set<std::string> dependencies(item.depends_on.begin(), item.depends_on.end());
        if (dependencies.size() != item.depends_on.size())
            return tl::unexpected(F::duplicateDependency);
        if (dependencies.contains(item.id))
            return tl::unexpected(F::selfDependency);
        for (const auto& dependency : dependencies)
            if (!ids.contains(dependency))
                return tl::unexpected(F::unknownDependency);
        pending.emplace(item.id, std::move(dependencies));
    }
    WorkItemLevels levels;
    while (!pending.empty()) {
        std::vector<std::string> level;
        for (const auto& [id, dependencies] : pending)
            if (dependencies.empty())
                level.push_back(id);
        if (level.empty())
            return tl::unexpected(F::dependencyCycle);
        for (const auto& id : level)
            pending.erase(id);
        for (auto& [id, dependencies] : pending)
            for (const auto& done : level)
                dependencies.erase(done);
        levels.push_back(std::move(level));
    }
    return levels;
}

Result<ValidatedPlan, PlanValidationError> validate_team_plan(const TeamSummary& team, const TeamPlan& plan)
{
    auto validated = validate_team_definition(team);
    if (!validated)
        return tl::unexpected(PlanValidationError(validated.error()));
    if (plan.items.empty())
        return tl::unexpected(PlanValidationError(F::invalidField));
    auto limit = std::min<std::int64_t>(team.policy.max_work_items, MAX_PLAN_WORK_ITEMS);
    if (static_cast<std::int64_t>(plan.items.size()) > limit)
        return tl::unexpected(PlanValidationError(F::limitExceeded));
    if (!is_valid_team_text(plan.summary, 4000, 1))
        return tl::unexpected(PlanValidationError(F::invalidField));
    std::set<std::string> plan_ids;
    for (const auto& item : plan.items)
        plan_ids.insert(item.id);
    std::set<std::string> seen;
    for (const auto& item : plan.items)
        if (auto failure = check_item(item, plan_ids, seen, *validated))
            return tl::unexpected(PlanValidationError(*failure));
    auto levels = order_work_item_levels(plan.items);
    if (!levels)
        return tl::unexpected(PlanValidationError(levels.error()));
    return ValidatedPlan{std::move(*validated), plan.items, plan.summary, std::move(*levels)};
}

}  // namespace qm
