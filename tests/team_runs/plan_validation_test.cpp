/*
 * Checks how a team plan is judged against the team that is to carry it out. The first test reads
 * the dependency levels of an accepted plan. The other two run tables of cases, each changing a
 * fresh valid plan and team just enough to break one rule. One table expects the error of
 * validate_team_plan; the other expects the rule found by check_team_plan and the sentence
 * describe_plan_refusal makes of it, and holds both validators to the same error.
 */
#include "team_runs/plan_validation.h"

#include "teams/team_samples.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

using testing::ORCHESTRATOR_ID;
using testing::sample_item;
using F = PlanValidationFailure;

// b is listed first but depends on a, so it moves to the second level; a and c depend on nothing
// and share the first. The level comes from the dependencies, not from the place in the plan.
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
        // Holds a plan failure or, as in the last case, a team error: a team that is itself
        // refused is reported with its own error.
        PlanValidationError expected;
    };
    const Case cases[] = {
        {"no items", [](TeamPlan& p, TeamSummary&) { p.items.clear(); }, F::invalidField},
        {"over the policy",
         [](TeamPlan& p, TeamSummary& t) {
             // The sample plan already has one item, so adding b makes 2 against a limit of 1.
             t.policy.max_work_items = 1;
             p.items.push_back(sample_item("b"));
         },
         F::limitExceeded},
        {"21 items",
         [](TeamPlan& p, TeamSummary& t) {
             // One sample item plus 20 more makes 21, one above the limit. The new ids i0 to i19
             // all differ, so a duplicate id cannot be the reason.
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
             // b has to exist, otherwise the repeated name could be refused as an unknown
             // dependency instead.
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
             // work-1 needs b and b needs work-1. Both ids exist and neither item names itself, so
             // only the loop is left to refuse.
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
        // An accepted plan has no error to read, so the test stops here rather than reach the next
        // line.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
}

TEST(PlanValidation, NamesTheItemAndTheRuleItBreaks)
{
    struct Case {
        const char* name;
        std::function<void(TeamPlan&, TeamSummary&)> change;
        PlanRule rule;
        const char* sentence;
    };
    // In the first case " ok " is 4 bytes long but only 2 without its blanks; its refusal under a
    // minimum of 3 shows that the outer blanks do not count.
    const Case cases[] = {
        {"short instructions of the second item", [](TeamPlan& p, TeamSummary&) { p.items[1].instructions = " ok "; },
         PlanRule::instructions,
         "Work item 2 (id \"b\"): the instructions must be 3 to 12,000 bytes, without control characters."},
        {"orchestrator assigned", [](TeamPlan& p, TeamSummary&) { p.items[1].assignee_member_id = ORCHESTRATOR_ID; },
         PlanRule::assigneeNotWorker, "Work item 2 (id \"b\"): the assignee is not an enabled worker of the team."},
        {"no criteria", [](TeamPlan& p, TeamSummary&) { p.items[0].completion_criteria.clear(); },
         PlanRule::completionCriteria,
         "Work item 1 (id \"work-1\"): it needs 1 to 12 completion criteria, each 1 to 500 bytes."},
        {"same id twice", [](TeamPlan& p, TeamSummary&) { p.items[1].id = "work-1"; }, PlanRule::duplicateItemId,
         "Work item 2 (id \"work-1\"): another work item has the same id."},
        {"removed dependency", [](TeamPlan& p, TeamSummary&) { p.items[0].depends_on = {"gone"}; },
         PlanRule::unknownDependency,
         "Work item 1 (id \"work-1\"): it depends on a work item that is not in the plan."},
        // The items on the cycle are found after every item passed: the first of them is named.
        {"cycle behind a free item",
         [](TeamPlan& p, TeamSummary&) {
             // work-1 stays free while b and c need each other, so the sentence has to name item 2
             // and not item 1.
             p.items.push_back(sample_item("c"));
             p.items[1].depends_on = {"c"};
             p.items[2].depends_on = {"b"};
         },
         PlanRule::dependencyCycle, "Work item 2 (id \"b\"): its dependencies form a cycle."},
        {"over the policy", [](TeamPlan&, TeamSummary& t) { t.policy.max_work_items = 1; }, PlanRule::tooManyItems,
         "The plan has 2 work items; this team allows at most 1."},
        {"blank summary", [](TeamPlan& p, TeamSummary&) { p.summary = ""; }, PlanRule::summary,
         "The summary must be 1 to 4,000 bytes, without control characters."},
    };
    for (const auto& c : cases) {
        auto plan = testing::sample_plan();
        // Gives the cases an item at index 1 to break. Sentences count from 1, so it appears there
        // as item 2.
        plan.items.push_back(sample_item("b"));
        auto team = testing::sample_team();
        c.change(plan, team);
        auto checked = check_team_plan(team, plan);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().rule, c.rule) << c.name;
        EXPECT_EQ(checked.error().error, validate_team_plan(team, plan).error()) << c.name;
        // The sentence needs the same changed team and plan that were refused, because it quotes
        // the item's id or the counts.
        EXPECT_EQ(describe_plan_refusal(team, plan, checked.error()), c.sentence) << c.name;
    }
}

}  // namespace
}  // namespace qm
