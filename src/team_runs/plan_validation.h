#pragma once
// The check every plan passes before it is stored or run, and the
// dependency levels that the executor cuts into waves.

#include "teams/team_plan.h"
#include "teams/team_validation.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm {

enum class PlanValidationFailure : std::uint8_t {
    invalidField = 1,
    invalidItemId = 3,
    limitExceeded = 11,
    unknownDependency = 12,
    unknownAssignee = 13,
    assigneeNotWorker = 14,
    selfDependency = 15,
    duplicateDependency = 16,
    tooManyDependencies = 17,
    dependencyCycle = 18,
};

// A refusal of the team itself, passed on unchanged, or of the plan.
using PlanValidationError = std::variant<TeamValidationError, PlanValidationFailure>;

// The rule a refused plan breaks, in the order they are checked; finer than
// PlanValidationFailure, so that the user who edited the plan learns what to
// mend.
enum class PlanRule : std::uint8_t {
    team,
    noItems,
    tooManyItems,
    summary,
    itemId,
    duplicateItemId,
    title,
    instructions,
    completionCriteria,
    fileHints,
    reviewCriteria,
    assigneeForm,
    dependencyCount,
    selfDependency,
    duplicateDependency,
    dependencyForm,
    unknownDependency,
    unknownAssignee,
    assigneeNotWorker,
    dependencyCycle,
};

struct PlanRefusal {
    PlanValidationError error;
    PlanRule rule;
    // The refused work item's index in the plan; none for a rule of the
    // whole plan.
    std::optional<std::size_t> item;
};

struct ValidatedPlan {
    ValidatedTeam team;
    std::vector<TeamPlanWorkItem> items;
    std::string summary;
    // Each level's ids in ascending byte order; every dependency of an item
    // lies in an earlier level.
    WorkItemLevels levels;
};

inline constexpr std::size_t MAX_PLAN_WORK_ITEMS = 20;
inline constexpr std::size_t MAX_WORK_ITEM_DEPENDENCIES = 20;

Result<ValidatedPlan, PlanValidationError> validate_team_plan(const TeamSummary& team, const TeamPlan& plan);
// The same check, saying which item broke which rule.
Result<ValidatedPlan, PlanRefusal> check_team_plan(const TeamSummary& team, const TeamPlan& plan);
// One sentence for the user: the item by its number and id, then the rule,
// e.g. `Work item 2 (id "b"): the instructions must be 3 to 12,000 bytes.`
std::string describe_plan_refusal(const TeamSummary& team, const TeamPlan& plan, const PlanRefusal& refusal);
Result<WorkItemLevels, PlanValidationFailure> order_work_item_levels(const std::vector<TeamPlanWorkItem>& items);

// 1..80 bytes of ASCII letters, digits, "_" and "-".
bool is_work_item_id(std::string_view id);

}  // namespace qm
