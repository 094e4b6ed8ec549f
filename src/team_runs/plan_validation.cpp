/*
 * Decides whether a team plan may run and sorts its work items into levels that can be worked on
 * one after another. check_team_plan validates the team, then the limits of the plan as a whole,
 * then each item in plan order, and last the dependency order; it stops at the first broken rule
 * and reports that rule with the item's index. describe_plan_refusal turns such a refusal into a
 * sentence, while validate_team_plan keeps only its error. order_work_item_levels does the
 * ordering alone and repeats the checks it depends on, since its items need not have passed
 * check_team_plan.
 */
#include "team_runs/plan_validation.h"

#include "common/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace qm {

namespace {

using F = PlanValidationFailure;

bool texts_within(const std::vector<std::string>& texts, std::size_t min_count, std::size_t max_count,
                  std::size_t max_bytes)
{
    // Both counts are inclusive, and with a minimum of 0 an empty list passes. Each text must
    // itself be valid, so one empty entry refuses the list.
    if (texts.size() < min_count || texts.size() > max_count)
        return false;
    return std::all_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return is_valid_team_text(text, max_bytes, 1); });
}

F failure_of(PlanRule rule)
{
    // Several rules share one failure, so the failure alone cannot tell a malformed id from a
    // repeated one; the refusal carries the rule beside it for that. Rules on the form of a field
    // fall to the default.
    switch (rule) {
    case PlanRule::tooManyItems: return F::limitExceeded;
    case PlanRule::itemId:
    case PlanRule::duplicateItemId: return F::invalidItemId;
    case PlanRule::dependencyCount: return F::tooManyDependencies;
    case PlanRule::selfDependency: return F::selfDependency;
    case PlanRule::duplicateDependency: return F::duplicateDependency;
    case PlanRule::unknownDependency: return F::unknownDependency;
    case PlanRule::unknownAssignee: return F::unknownAssignee;
    case PlanRule::assigneeNotWorker: return F::assigneeNotWorker;
    case PlanRule::dependencyCycle: return F::dependencyCycle;
    default: return F::invalidField;
    }
}

PlanRefusal refuse(PlanRule rule, std::optional<std::size_t> item = std::nullopt)
{
    return PlanRefusal{PlanValidationError(failure_of(rule)), rule, item};
}

std::optional<PlanRule> check_item(const TeamPlanWorkItem& item, const std::set<std::string>& plan_ids,
                                   std::set<std::string>& seen, const ValidatedTeam& team)
{
    // The order of these tests decides which rule is reported when an item breaks several. `seen`
    // carries over from the items checked before, so of two items with the same id the later one
    // is refused.
    if (!is_work_item_id(item.id))
        return PlanRule::itemId;
    if (!seen.insert(item.id).second)
        return PlanRule::duplicateItemId;
    if (!is_valid_team_text(item.title, 160, 1))
        return PlanRule::title;
    if (!is_valid_team_text(item.instructions, 12'000, 3))
        return PlanRule::instructions;
    if (!texts_within(item.completion_criteria, 1, 12, 500))
        return PlanRule::completionCriteria;
    if (!texts_within(item.file_hints, 0, 100, 4096))
        return PlanRule::fileHints;
    if (!texts_within(item.user_review_criteria, 0, 12, 500))
        return PlanRule::reviewCriteria;
    if (!parse_uuid(item.assignee_member_id))
        return PlanRule::assigneeForm;
    if (item.depends_on.size() > MAX_WORK_ITEM_DEPENDENCIES)
        return PlanRule::dependencyCount;
    // This comes before the duplicate test, so item "a" depending on "a" twice is reported as a
    // self-dependency.
    if (std::find(item.depends_on.begin(), item.depends_on.end(), item.id) != item.depends_on.end())
        return PlanRule::selfDependency;
    std::set<std::string> distinct(item.depends_on.begin(), item.depends_on.end());
    if (distinct.size() != item.depends_on.size())
        return PlanRule::duplicateDependency;
    for (const auto& dependency : item.depends_on) {
        // Form is tested before presence: plan_ids also holds ids of later items that have not
        // been checked yet, and a malformed name should not be reported as merely unknown.
        if (!is_work_item_id(dependency))
            return PlanRule::dependencyForm;
        if (!plan_ids.contains(dependency))
            return PlanRule::unknownDependency;
    }
    const auto& workers = team.enabled_worker_ids;
    // Only enabled workers can be assigned. For anyone else the membership lookup chooses between
    // an assignee who belongs to the team but cannot take work and one who is not in it.
    if (std::find(workers.begin(), workers.end(), item.assignee_member_id) == workers.end())
        return has_member_id(team.team.members, item.assignee_member_id) ? PlanRule::assigneeNotWorker
                                                                         : PlanRule::unknownAssignee;
    return std::nullopt;
}

// What each rule asks of an item, as the refusal's sentence ends.
std::string_view item_rule_text(PlanRule rule)
{
    // The limits in these texts are written out by hand, so a changed limit in check_item has to
    // be changed here as well.
    switch (rule) {
    case PlanRule::itemId: return "the id must be 1 to 80 letters, digits, \"_\" or \"-\".";
    case PlanRule::duplicateItemId: return "another work item has the same id.";
    case PlanRule::title: return "the title must be 1 to 160 bytes, without control characters.";
    case PlanRule::instructions: return "the instructions must be 3 to 12,000 bytes, without control characters.";
    case PlanRule::completionCriteria: return "it needs 1 to 12 completion criteria, each 1 to 500 bytes.";
    case PlanRule::fileHints: return "it may have at most 100 file hints, each 1 to 4,096 bytes.";
    case PlanRule::reviewCriteria: return "it may have at most 12 review criteria, each 1 to 500 bytes.";
    case PlanRule::assigneeForm: return "the assignee is not a member id.";
    case PlanRule::dependencyCount: return "it may depend on at most 20 work items.";
    case PlanRule::selfDependency: return "it depends on itself.";
    case PlanRule::duplicateDependency: return "it names a dependency twice.";
    case PlanRule::dependencyForm: return "a dependency is not a work item id.";
    case PlanRule::unknownDependency: return "it depends on a work item that is not in the plan.";
    case PlanRule::unknownAssignee: return "the assignee is no member of the team.";
    case PlanRule::assigneeNotWorker: return "the assignee is not an enabled worker of the team.";
    case PlanRule::dependencyCycle: return "its dependencies form a cycle.";
    default: return "it breaks a rule of the plan.";
    }
}

// Orders the items into `levels`, which holds the levels found so far when
// the ordering fails.
Result<void, PlanValidationFailure> order_levels(const std::vector<TeamPlanWorkItem>& items, WorkItemLevels& levels)
{
    if (items.empty())
        return tl::unexpected(F::invalidField);
    if (items.size() > MAX_PLAN_WORK_ITEMS)
        return tl::unexpected(F::limitExceeded);
    // All ids are collected before any dependency is looked at, so an item may depend on one that
    // comes later in the list.
    std::set<std::string> ids;
    for (const auto& item : items)
        if (!ids.insert(item.id).second)
            return tl::unexpected(F::invalidItemId);
    // For each item not yet placed, the dependencies that still have to be placed before it.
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
    // Each round takes the items with nothing left to wait for as one level. With b and c
    // depending on a, and d on both, the levels are [a], [b, c], [d]. Every round removes at least
    // one item or returns, so the loop ends.
    while (!pending.empty()) {
        std::vector<std::string> level;
        // The map is walked by id, so ids within a level are in sorted order, not plan order.
        for (const auto& [id, dependencies] : pending)
            if (dependencies.empty())
                level.push_back(id);
        // Items remain but each waits for another remaining one. If a is free while b and c depend
        // on each other, `levels` already holds [a] at this point, which check_team_plan uses to
        // find the stuck items.
        if (level.empty())
            return tl::unexpected(F::dependencyCycle);
        for (const auto& id : level)
            pending.erase(id);
        // Dependencies are struck out only after the whole level is collected; doing it during the
        // collection could put an item in the same level as one it depends on.
        for (auto& [id, dependencies] : pending)
            for (const auto& done : level)
                dependencies.erase(done);
        levels.push_back(std::move(level));
    }
    return {};
}

}  // namespace

bool is_work_item_id(std::string_view id)
{
    if (id.empty() || id.size() > 80)
        return false;
    // The ranges are spelled out so that the answer does not depend on the locale. "api_2-b"
    // passes; "api.2" does not.
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

Result<WorkItemLevels, PlanValidationFailure> order_work_item_levels(const std::vector<TeamPlanWorkItem>& items)
{
    WorkItemLevels levels;
    TRY(order_levels(items, levels));
    return levels;
}

Result<ValidatedPlan, PlanRefusal> check_team_plan(const TeamSummary& team, const TeamPlan& plan)
{
    // The team comes first because the item checks rely on the enabled worker ids this produces.
    auto validated = validate_team_definition(team);
    if (!validated)
        return tl::unexpected(PlanRefusal{PlanValidationError(validated.error()), PlanRule::team, std::nullopt});
    if (plan.items.empty())
        return tl::unexpected(refuse(PlanRule::noItems));
    // The stricter of the team's own limit and the general one applies: with max_work_items at 5,
    // a plan of six items is refused. The comparison is made in signed numbers, so a negative
    // limit would not turn into a huge one.
    auto limit = std::min<std::int64_t>(team.policy.max_work_items, MAX_PLAN_WORK_ITEMS);
    if (static_cast<std::int64_t>(plan.items.size()) > limit)
        return tl::unexpected(refuse(PlanRule::tooManyItems));
    if (!is_valid_team_text(plan.summary, 4000, 1))
        return tl::unexpected(refuse(PlanRule::summary));
    std::set<std::string> plan_ids;
    for (const auto& item : plan.items)
        plan_ids.insert(item.id);
    std::set<std::string> seen;
    // The optional is tested for holding a rule, not for the rule's value, so the first enumerator
    // counts as a refusal too.
    for (std::size_t index = 0; index < plan.items.size(); ++index)
        if (auto rule = check_item(plan.items[index], plan_ids, seen, *validated))
            return tl::unexpected(refuse(*rule, index));
    WorkItemLevels levels;
    if (auto ordered = order_levels(plan.items, levels); !ordered) {
        // Every other failure of the ordering was refused above: the items
        // left out of every level are those on or behind a cycle, and the
        // first of them in plan order is named.
        std::set<std::string> placed;
        for (const auto& level : levels)
            placed.insert(level.begin(), level.end());
        // The named item need not be on the cycle itself. In a plan of c, b, a, where c depends on
        // b, and a and b on each other, nothing is placed and c is named at index 0.
        std::optional<std::size_t> stuck;
        for (std::size_t index = 0; index < plan.items.size() && !stuck; ++index)
            if (!placed.contains(plan.items[index].id))
                stuck = index;
        return tl::unexpected(PlanRefusal{PlanValidationError(ordered.error()), PlanRule::dependencyCycle, stuck});
    }
    return ValidatedPlan{std::move(*validated), plan.items, plan.summary, std::move(levels)};
}

Result<ValidatedPlan, PlanValidationError> validate_team_plan(const TeamSummary& team, const TeamPlan& plan)
{
    return check_team_plan(team, plan).map_error([](PlanRefusal refusal) { return refusal.error; });
}

std::string describe_plan_refusal(const TeamSummary& team, const TeamPlan& plan, const PlanRefusal& refusal)
{
    // The rules on the plan as a whole are answered here and name no item. Team and plan must be
    // the ones that were refused, since the counts and the item's id are read from them again.
    switch (refusal.rule) {
    case PlanRule::team: return "The team itself is not valid: edit the team first.";
    case PlanRule::noItems: return "The plan has no work items.";
    case PlanRule::tooManyItems:
        return fmt::format("The plan has {} work items; this team allows at most {}.", plan.items.size(),
                           std::min<std::int64_t>(team.policy.max_work_items, MAX_PLAN_WORK_ITEMS));
    case PlanRule::summary: return "The summary must be 1 to 4,000 bytes, without control characters.";
    default: break;
    }
    // Without a usable index the sentence leaves out position and id instead of reading past the
    // items.
    if (!refusal.item || *refusal.item >= plan.items.size())
        return fmt::format("A work item: {}", item_rule_text(refusal.rule));
    // Positions are shown from 1: index 2 with the id "docs" and the title rule begins "Work item
    // 3 (id "docs"): the title must be".
    return fmt::format("Work item {} (id \"{}\"): {}", *refusal.item + 1, plan.items[*refusal.item].id,
                       item_rule_text(refusal.rule));
}

}  // namespace qm
