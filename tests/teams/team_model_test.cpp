/*
 * Pins how teams are read from JSON, written back and loaded from the store. The model tests feed
 * the readers small documents, which shows that they check form and types while leaving ranges and
 * role pairings to validation. The store tests insert raw rows, so that definitions the writer
 * would never produce can be loaded too, and tell a missing team from an unreadable one by the
 * kind of result.
 */
#include "teams/team_model.h"

#include "common/json/json_text.h"
#include "storage/database.h"
#include "storage/storage_fixture.h"
#include "teams/team_samples.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::sample_team;

// `extra` lands right after the last member, so it has to begin with a comma when it is not empty.
boost::json::value member_json(std::string extra = "")
{
    return boost::json::parse(R"({"agent":"claude","enabled":true,"id":"m","instructions":"","name":"A",)"
                              R"("role":"worker","rolePreset":"backend","sortOrder":1)" +
                              extra + "}");
}

TEST(TeamModel, MemberDefaultsAndRefusals)
{
    auto members = deserialize_team_member(boost::json::array{member_json()});
    ASSERT_TRUE(members) << members.error();
    EXPECT_TRUE((*members)[0].skill_ids.empty());
    EXPECT_FALSE((*members)[0].model);

    struct Case {
        std::string json;
        bool reads;
    };
    // Refused are a role in the wrong case, an unknown preset and a missing sortOrder. A worker
    // with the orchestrator preset reads, although validation refuses that pairing, and so do an
    // unknown key and a null model.
    const Case cases[] = {
        {R"({"agent":"claude","enabled":true,"id":"m","instructions":"","name":"A","role":"Worker","rolePreset":"backend","sortOrder":1})",
         false},
        {R"({"agent":"claude","enabled":true,"id":"m","instructions":"","name":"A","role":"worker","rolePreset":"qa","sortOrder":1})",
         false},
        {R"({"agent":"claude","enabled":true,"id":"m","instructions":"","name":"A","role":"worker","rolePreset":"orchestrator","sortOrder":1})",
         true},
        {R"({"agent":"claude","enabled":true,"id":"m","instructions":"","name":"A","role":"worker","rolePreset":"backend"})",
         false},
        {R"({"agent":"claude","enabled":true,"id":"m","instructions":"","name":"A","role":"worker","rolePreset":"test-engineer","sortOrder":1,"x":{"y":1},"model":null})",
         true},
    };
    for (const auto& c : cases) {
        auto read = deserialize_team_member(boost::json::array{boost::json::parse(c.json)});
        EXPECT_EQ(read.has_value(), c.reads) << c.json;
    }
}

TEST(TeamModel, PolicyIntegersAreWholeSigned64)
{
    // 2.0 is a double in JSON terms and is refused despite its whole value, while -1 below reads
    // because the reader checks the type and not the range.
    EXPECT_FALSE(deserialize_team_policy(boost::json::parse(
        R"({"autoDispatchValidPlans":false,"maxConcurrentWorkers":1,"maxRevisionRounds":0,"maxWorkItems":2.0})")));
    auto negative = deserialize_team_policy(boost::json::parse(
        R"({"autoDispatchValidPlans":false,"maxConcurrentWorkers":1,"maxRevisionRounds":0,"maxWorkItems":-1})"));
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->max_work_items, -1);
}

TEST(TeamModel, WritesKeysInOrderAndReadsBack)
{
    auto team = sample_team();
    TeamGitHubConnection github;
    github.project_number = 3;
    // Given as review before done, and expected in the text as done before review, so the writer's
    // order does not depend on the order of insertion here.
    github.status_mapping = {{"review", "r"}, {"done", "d"}};
    team.github = github;
    auto text = to_json_text(serialize_team_summary(team));
    EXPECT_EQ(text.find(R"({"createdAt":)"), 0u);
    EXPECT_NE(text.find(R"("statusMapping":{"done":"d","review":"r"})"), std::string::npos);
    EXPECT_NE(text.find(R"("policy":{"autoDispatchValidPlans":false,"maxConcurrentWorkers":2,)"), std::string::npos);
    auto back = deserialize_team_summary(boost::json::parse(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, team);
}

class TeamStore : public testing::StoreTest {
protected:
    // `workspace` is a piece of SQL and not a plain value: the default carries its own quotes, so
    // that a caller can pass NULL instead.
    void insert(const std::string& id, const std::string& definition, const char* workspace = "'w'")
    {
        testing::exec(*database_, "INSERT INTO teams (id, workspace_id, name, description, definition_json, "
                                  "created_at, updated_at) VALUES ('" +
                                      id + "', " + workspace + ", 'T', '', '" + definition + "', 'c', 'u')");
    }
    Result<std::optional<TeamSummary>, StorageError> load(const std::string& id)
    {
        // The guard lasts for this one call, so a test must not hold the storage lock itself while
        // calling load.
        auto guard = lock_storage(*database_);
        return load_team(**guard, id);
    }
};

TEST_F(TeamStore, LoadsDefinitionDocuments)
{
    const std::string policy =
        R"("policy":{"autoDispatchValidPlans":true,"maxConcurrentWorkers":1,"maxRevisionRounds":0,"maxWorkItems":3})";
    // Row a shows that github and members may be left out. Row c lacks the policy, d is an array
    // and f is no JSON, and these three fail as Json errors.
    insert("a", "{" + policy + "}");
    insert("b", R"({"github":null,"members":[],)" + policy + "}");
    insert("c", R"({"members":[]})");
    insert("d", "[1]");
    insert("e", "{" + policy + "}", "NULL");
    insert("f", "not json");

    auto a = load("a");
    ASSERT_TRUE(a && *a);
    EXPECT_FALSE((*a)->github);
    EXPECT_TRUE((*a)->members.empty());
    EXPECT_TRUE((*a)->policy.auto_dispatch_valid_plans);
    EXPECT_TRUE(load("b") && *load("b"));
    for (const char* json_failure : {"c", "d", "f"})
        EXPECT_EQ(load(json_failure).error().kind(), StorageError::Kind::Json) << json_failure;
    // The definition of e is fine; its NULL workspace makes it a Validation error.
    EXPECT_EQ(load("e").error().kind(), StorageError::Kind::Validation);
    // An unknown id is a success that holds no team.
    EXPECT_FALSE(*load("missing"));

    // Taken after the last load(), which locks for itself.
    auto guard = lock_storage(*database_);
    // One unknown id fails the whole request, even though a exists.
    EXPECT_EQ(load_teams_by_ids(**guard, {"a", "missing"}).error().kind(), StorageError::Kind::Validation);
}

}  // namespace
}  // namespace qm
