// The connectors snapshot as the commands answer with it, on a real store.
#include "connectors_snapshot/connectors_fixture.h"

#include "common/json/json_text.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

using ConnectorsSnapshotTest = ConnectorsTest;

TEST_F(ConnectorsSnapshotTest, AnEmptyStoreAnswersWithTheSevenEmptyMembers)
{
    auto snapshot = connectors_snapshot_reply(*state_);
    ASSERT_TRUE(snapshot) << snapshot.error();
    // The whole text is compared, so the order of the members counts, and an empty list must
    // appear as [] and not be left out.
    EXPECT_EQ(to_json_text(written(snapshot)),
              R"({"plugins":[],"skills":[],"bindings":[],"selections":[],"routines":[],)"
              R"("routineRuns":[],"backgroundRunnerEnabled":false})");
}

TEST_F(ConnectorsSnapshotTest, StoredValuesOtherThanTrueReadAsOff)
{
    // Each value is close to "true" but not equal to it: other letter case, a number, a trailing
    // space. Reading the flag must therefore neither fold case nor trim.
    for (const char* value : {"TRUE", "1", "true "}) {
        // Every pass writes the same key, so the second and third would fail on the conflict
        // without the update clause.
        sqlite_->exec(std::string("INSERT INTO runtime_meta (key, value) VALUES ('background_runner_enabled', '") +
                      value + "') ON CONFLICT(key) DO UPDATE SET value=excluded.value");
        EXPECT_EQ(written(connectors_snapshot_reply(*state_)).at("backgroundRunnerEnabled"), false) << value;
    }
}

TEST_F(ConnectorsSnapshotTest, EveryListWritesItsMembersInTheirFixedOrder)
{
    // This snapshot is built in memory and the store plays no part, so only the writing of the
    // records is under test.
    ConnectorsSnapshot snapshot;
    // The values are given by position, so reordering the struct's members breaks this line.
    // Connected is true and enabled false so that a swap shows up in the text. The member left
    // unset comes out as "leftOutNote":null.
    snapshot.plugins.push_back({"p1", "gmail", "Gmail", "Mail", "builtin", boost::json::object{{"authMode", "oauth"}},
                                true, false, "error", "deny", "c1", "u1"});
    snapshot.skills.push_back(
        {"s1", "slug", "Skill", "About", "local", std::nullopt, 2, "digest", "# Skill", true, 3, "c2", "u2"});
    snapshot.bindings.push_back({"b1", "skill", "s1", "workspace", "w1", "always", false, "c3"});
    snapshot.selections.push_back({"workspace", "w1", "u3"});
    // Only a few members are set here. The rest show what defaults write: plain strings as "",
    // unset optionals as null, and enabled as true.
    Routine routine;
    routine.id = "r1";
    routine.model = "m";
    routine.skill_ids = {"s1"};
    snapshot.routines.push_back(routine);
    RoutineRun run;
    run.id = "rr1";
    // One optional time is set and finished_at is not, so the text shows both forms: "t1" and
    // null.
    run.started_at = "t1";
    run.snapshot = boost::json::object{{"a", 1}};
    snapshot.routine_runs.push_back(run);
    snapshot.background_runner_enabled = true;
    EXPECT_EQ(
        to_json_text(record::write(snapshot)),
        R"({"plugins":[{"id":"p1","pluginId":"gmail","name":"Gmail","description":"Mail","transport":"builtin",)"
        R"("configuration":{"authMode":"oauth"},"connected":true,"enabled":false,"health":"error","toolPolicy":"deny",)"
        R"("createdAt":"c1","updatedAt":"u1","leftOutNote":null}],)"
        R"("skills":[{"id":"s1","slug":"slug","name":"Skill","description":"About","sourceKind":"local",)"
        R"("sourcePath":null,"version":2,"contentDigest":"digest","skillMarkdown":"# Skill","enabled":true,)"
        R"("assignmentCount":3,"createdAt":"c2","updatedAt":"u2"}],)"
        R"("bindings":[{"id":"b1","capabilityKind":"skill","capabilityId":"s1","targetKind":"workspace",)"
        R"("targetId":"w1","mode":"always","enabled":false,"createdAt":"c3"}],)"
        R"("selections":[{"targetKind":"workspace","targetId":"w1","updatedAt":"u3"}],)"
        R"("routines":[{"id":"r1","name":"","prompt":"","workspaceId":"","agent":"","model":"m","effort":null,)"
        R"("executionMode":"","threadFolderId":null,"scheduleKind":"","scheduleValue":"","timezone":"",)"
        R"("permissionMode":"","overlapPolicy":"","catchupPolicy":"","enabled":true,"nextFireAt":null,)"
        R"("lastFireAt":null,"consecutiveFailures":0,"skillIds":["s1"],"pluginIds":[],"createdAt":"",)"
        R"("updatedAt":""}],)"
        R"("routineRuns":[{"id":"rr1","routineId":"","scheduledAt":"","startedAt":"t1","finishedAt":null,)"
        R"("status":"","triggerReason":"","taskId":null,"terminalId":null,"threadId":null,"error":null,)"
        R"("snapshot":{"a":1},"createdAt":""}],"backgroundRunnerEnabled":true})");
}

}  // namespace
}  // namespace qm::testing
