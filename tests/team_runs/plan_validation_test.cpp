#include "team_runs/plan_validation.h"

#include "teams/team_samples.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

using testing::sample_item;
using F = PlanValidationFailure;

TEST(PlanValidation, LevelsFollowDependencies)
{
    auto plan = testing::sample_plan();
    plan.items = {sample_item("b"), sample_item("a"), sample_item("c")};
    plan.items[0].depends_on = {"a"};
    auto validated = validate_team_plan(testing::sample_team(), plan);
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->levels, (WorkItemLevels{{"a", "c"}, {"b"}}));
}

TEST(PlanValidation, RefusesEachBrokenRule)
{
    struct Case {
        const char* name;
        std::function<void(TeamPlan&, TeamSummary&)> change;
        PlanValidationError expected;
    };
    const Case cases[] = {
        {"no items", [](TeamPlan& p, TeamSummary&) { p.items.clear(); }, F::invalidField},
        {"over the policy",
         [](TeamPlan& p, TeamSummary& t) {
             t.policy.max_work_items = 1;
             p.items.push_back(sample_item("b"));
         },
         F::limitExceeded},
        {"21 items",
         [](TeamPlan& p, TeamSummary& t) {
             t.policy.max_work_items = 20;
             for (int i = 0; i < 20; ++i)
                 p.items.push_back(sample_item("i" + std::to_string(i)));
         },
         F::limitExceeded},
        {"blank summary", [](TeamPlan& p, TeamSummary&) { p.summary = " "; }, F::invalidField},
        {"id with space", [](TeamPlan& p, TeamSummary&) { p.items[0].id = "a b"; }, F::invalidItemId},
        {"id of 81", [](TeamPlan& p, TeamSummary&) { p.items[0].id = std::string(81, 'a'); }, F::invalidItemId},
        {"title of 161", [](TeamPlan& p, TeamSummary&) { p.items[0].title = std::string(161, 't'); }, F::invalidField},
        {"13 criteria", [](TeamPlan& p, TeamSummary&) { p.items[0].completion_criteria.assign(13, "c"); },
         F::invalidField},
        {"assignee not a uuid", [](TeamPlan& p, TeamSummary&) { p.items[0].assignee_member_id = "w"; },
         F::invalidField},
        {"self", [](TeamPlan& p, TeamSummary&) { p.items[0].depends_on = {"work-1"}; }, F::selfDependency},
        {"twice",
         [](TeamPlan& p, TeamSummary&) {
             p.items.push_back(sample_item("b"));
             p.items[0].depends_on = {"b", "b"};
         },
         F::duplicateDependency},
        {"unknown dependency", [](TeamPlan& p, TeamSummary&) { p.items[0].depends_on = {"zz"}; }, F::unknownDependency},
        {"orchestrator assigned",
         [](TeamPlan& p, TeamSummary&) { p.items[0].assignee_member_id = testing::ORCHESTRATOR_ID; },
         F::assigneeNotWorker},
        {"unknown assignee",
         [](TeamPlan& p, TeamSummary&) { p.items[0].assignee_member_id = testing::SECOND_WORKER_ID; },
         F::unknownAssignee},
        {"cycle",
         [](TeamPlan& p, TeamSummary&) {
             p.items.push_back(sample_item("b"));
             p.items[0].depends_on = {"b"};
             p.items[1].depends_on = {"work-1"};
         },
         F::dependencyCycle},
        {"team refused", [](TeamPlan&, TeamSummary& t) { t.members[1].enabled = false; },
         TeamValidationError::NoEnabledWorker},
    };
    for (const auto& c : cases) {
        auto plan = testing::sample_plan();
        auto team = testing::sample_team();
        c.change(plan, team);
        auto result = validate_team_plan(team, plan);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qm
