/*
 * Checks how a team run is stored: inserted, partly updated, read back and refused when its
 * columns are damaged. An update carries only the fields to change, so the first test applies two
 * in a row and looks at what the second leaves alone. The second test writes bad values straight
 * into the table, going around the record functions, and expects loading to report them as errors.
 */
#include "team_runs/team_run_record.h"

#include "common/json/json_text.h"
#include "storage/database.h"
#include "storage/storage_fixture.h"
#include "teams/team_samples.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

class TeamRunRecord : public testing::StoreTest {};

TEST_F(TeamRunRecord, InsertUpdateAndReload)
{
    auto team = testing::sample_team();
    auto run = insert_team_run(*database_, "Ship it", team, "w");
    ASSERT_TRUE(run) << run.error().debug_string();
    EXPECT_EQ(run->status, TeamRunStatus::planning);
    EXPECT_EQ(run->created_at, run->updated_at);
    EXPECT_EQ(run->team, team);
    EXPECT_FALSE(run->plan);

    TeamRunUpdate update;
    update.status = TeamRunStatus::awaiting_approval;
    update.plan = testing::sample_plan();
    update.error = std::optional<std::string>("boom");
    TeamOrchestratorMessage message;
    message.created_at = "2026-12-13T10:00:00.000Z";
    message.id = "m1";
    message.message = "hello";
    update.orchestrator_messages = std::vector{message};
    auto updated = update_team_run(*database_, run->id, update);
    // The result has two layers: the outer one says whether storage worked, the inner one whether
    // the run exists.
    ASSERT_TRUE(updated && *updated);
    EXPECT_EQ((*updated)->status, TeamRunStatus::awaiting_approval);
    EXPECT_EQ((*updated)->plan, testing::sample_plan());
    // The message set only three fields; the stored text shows the defaults, "queued" for both
    // states and null for the rest.
    EXPECT_EQ(testing::query_value(*database_, "SELECT orchestrator_messages_json FROM team_runs"),
              R"([{"createdAt":"2026-12-13T10:00:00.000Z","deliveredAt":null,"delivery":"queued","error":null,)"
              R"("id":"m1","message":"hello","status":"queued"}])");

    TeamRunUpdate clear;
    // An optional that is present but empty erases the stored plan. The error field is not
    // assigned at all, so "boom" survives the update.
    clear.plan = std::optional<TeamPlan>{};
    clear.status = TeamRunStatus::completed;
    auto cleared = update_team_run(*database_, run->id, clear);
    ASSERT_TRUE(cleared && *cleared);
    EXPECT_FALSE((*cleared)->plan);
    EXPECT_EQ((*cleared)->error, "boom");
    // Setting the status to completed does not fill in the completion time.
    EXPECT_FALSE((*cleared)->completed_at);

    // An unknown id is a successful call with an empty result, not a storage error.
    EXPECT_FALSE(*update_team_run(*database_, "missing", update));
}

TEST_F(TeamRunRecord, DamagedColumnsFailAsJson)
{
    auto run = insert_team_run(*database_, "Ship it", testing::sample_team(), "w");
    ASSERT_TRUE(run);
    for (
        const char* damage :
        {"status = 'paused'", "plan_json = ''",
         R"(work_items_json = '[{"assigneeMemberId":"a","completionCriteria":[],"dependsOn":[],"fileHints":[],"id":"x","instructions":"i","title":"t","userReviewCriteria":[]}]')"}) {
        // The UPDATE needs no WHERE because the table holds just this run.
        testing::exec(*database_, std::string("UPDATE team_runs SET ") + damage);
        auto loaded = lock_and_load_team_run(*database_, run->id);
        ASSERT_FALSE(loaded) << damage;
        EXPECT_EQ(loaded.error().kind(), StorageError::Kind::Json) << damage;
        // Putting all three columns back lets each case fail on its own damage and not on the one
        // before.
        testing::exec(*database_, "UPDATE team_runs SET status = 'planning', plan_json = NULL, work_items_json = '[]'");
    }
    EXPECT_EQ(command_error_from_storage_error(StorageError::validation()).code, std::string("INVALID_ARGUMENT"));
    EXPECT_EQ(short_id_prefix(run->id), run->id.substr(0, 8));
}

}  // namespace
}  // namespace qm
