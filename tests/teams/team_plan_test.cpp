/*
 * Checks the plan format in both directions and the small helpers that schedule and check work
 * items. The exact text is pinned first, then the reader's tolerance is probed by varying a single
 * key, and last the waves are split by a worker limit.
 */
#include "teams/team_plan.h"

#include "common/json/json_text.h"
#include "teams/team_samples.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(TeamPlanModel, WritesInKeyOrderAndReadsBack)
{
    auto plan = testing::sample_plan();
    auto text = team_plan_text(plan);
    EXPECT_EQ(text, R"({"items":[{"assigneeMemberId":"22222222-2222-4222-8222-222222222222",)"
                    R"("completionCriteria":["The tests pass"],"dependsOn":[],"fileHints":[],"id":"work-1",)"
                    R"("instructions":"Implement the parser","title":"Parser","userReviewCriteria":[]}],)"
                    R"("summary":"Build the parser"})");
    auto back = read_team_plan_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plan);
}

TEST(TeamPlanModel, ReaderRules)
{
    // The argument sits between two members, so it must be empty or end with a comma.
    auto item = [](const std::string& replace_file_hints) {
        return R"({"items":[{"assigneeMemberId":"a","completionCriteria":[],"dependsOn":[],)" + replace_file_hints +
               R"("id":"x","instructions":"i","title":"t","userReviewCriteria":[]}],"summary":"s"})";
    };
    auto missing = read_team_plan_value(boost::json::parse(item("")));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("fileHints"), std::string::npos);
    EXPECT_TRUE(read_team_plan_value(boost::json::parse(item(R"("fileHints":[],"extra":1,)"))));
    EXPECT_FALSE(read_team_plan_value(boost::json::parse(item(R"("fileHints":null,)"))));
    // Goes through the text reader because a parsed value keeps just one of two equal keys, which
    // would hide the repetition.
    EXPECT_FALSE(read_team_plan_text(item(R"("fileHints":[],"fileHints":[],)")));
    // Null is a valid request without a plan: the read succeeds and holds nothing.
    EXPECT_FALSE(*read_team_plan_request_value(nullptr));
}

TEST(TeamPlanModel, WavesAndMembers)
{
    using Waves = std::vector<std::vector<std::string>>;
    // A wave is split but never topped up: d stays in its own wave although the limit of 4 leaves
    // room beside a, b and c.
    EXPECT_EQ(chunk_work_item_waves({{"a", "b", "c"}, {"d"}}, 4), (Waves{{"a", "b", "c"}, {"d"}}));
    EXPECT_EQ(chunk_work_item_waves({{"a", "b", "c"}, {"d"}}, 1).size(), 4u);
    // Five items at two a wave give 2, 2 and 1, in their old order.
    EXPECT_EQ(chunk_work_item_waves({{"a", "b", "c", "d", "e"}}, 2), (Waves{{"a", "b"}, {"c", "d"}, {"e"}}));
    EXPECT_TRUE(chunk_work_item_waves({{}}, 2).empty());
    auto team = testing::sample_team();
    EXPECT_TRUE(has_member_id(team.members, testing::WORKER_ID));
    EXPECT_FALSE(has_member_id(team.members, "22222222-2222-4222-8222-22222222222A"));
}

}  // namespace
}  // namespace qm
