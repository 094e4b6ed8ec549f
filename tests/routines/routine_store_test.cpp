// Routines and their runs as the snapshot and the runner read them.
#include "routines/routine_store.h"

#include "app_state/application_state.h"
#include "storage/storage_fixture.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace qm::testing {
namespace {

// Works on one database from two sides: rows go in as plain SQL through `sqlite_`, and the store's
// functions read them back through `state_`. Each test gets its own temporary directory, so no
// rows carry over.
class RoutineStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Opening the state comes first: it leaves the tables that the inserts below rely on.
        auto opened = open_application_state(temp_ / "data");
        ASSERT_TRUE(opened);
        state_.emplace(std::move(*opened));
        sqlite_ = std::make_unique<SqliteFile>(temp_ / "data" / "quillmarrow.sqlite");
        sqlite_->exec("INSERT INTO workspaces (id,path,name,branch,head_commit,last_opened_at) VALUES "
                      "('ws','/tmp/ws','ws','main','abc','now')");
        // The execution and permission modes are left out here, so the values the test reads back,
        // "terminal" and "review", are defaults.
        for (const char* id : {"r1", "r2"})
            sqlite_->exec(std::string("INSERT INTO routines (id,name,prompt,workspace_id,agent,schedule_kind,"
                                      "schedule_value,timezone,created_at,updated_at) VALUES ('") +
                          id + "','" + id + "','p','ws','codex','manual','','UTC','c','u')");
    }

    void bind(const std::string& id, const char* kind, const char* capability, const char* target_kind,
              const char* target, int enabled, const char* created)
    {
        sqlite_->exec("INSERT INTO capability_bindings (id,capability_kind,capability_id,target_kind,target_id,"
                      "enabled,created_at) VALUES ('" +
                      id + "','" + kind + "','" + capability + "','" + target_kind + "','" + target + "'," +
                      std::to_string(enabled) + ",'" + created + "')");
    }

    // Declared first, so destroyed last: `sqlite_` and `state_` are gone before the directory that
    // holds their file.
    TempDir temp_;
    std::optional<ApplicationState> state_;
    std::unique_ptr<SqliteFile> sqlite_;
};

TEST_F(RoutineStoreTest, ARoutineGetsItsOwnEnabledBindingsInOrder)
{
    // Neither insertion order nor id order gives the expected A, B; the creation times 2 and 1 do.
    bind("b1", "skill", "B", "routine", "r1", 1, "2");
    bind("b2", "skill", "A", "routine", "r1", 1, "1");
    bind("b3", "skill", "C", "routine", "r1", 0, "3");
    bind("b4", "plugin", "P", "routine", "r1", 1, "4");
    // The target id matches r1 but the target kind is a task, so T must not reach the routine.
    bind("b5", "skill", "T", "task", "r1", 1, "5");
    auto routines = load_routines(state_->database());
    ASSERT_TRUE(routines);
    ASSERT_EQ(routines->size(), 2u);
    EXPECT_EQ((*routines)[0].skill_ids, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ((*routines)[0].plugin_ids, std::vector<std::string>{"P"});
    EXPECT_TRUE((*routines)[1].skill_ids.empty());
    EXPECT_EQ((*routines)[0].execution_mode, "terminal");
    EXPECT_EQ((*routines)[0].permission_mode, "review");
}

TEST_F(RoutineStoreTest, RunsAreTheNewestHundredAndOneInFlightPerRoutine)
{
    // Runs are one second apart, with padded times that sort as text; run149 is at 00:02:29. Odd
    // runs go to r1 and even ones to r2, 75 each.
    for (int i = 0; i < 150; ++i) {
        char created[32];
        std::snprintf(created, sizeof created, "2026-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
        sqlite_->exec(std::string("INSERT INTO routine_runs (id,routine_id,scheduled_at,status,trigger_reason,"
                                  "snapshot_json,created_at) VALUES ('run") +
                      std::to_string(i) + "','" + (i % 2 ? "r1" : "r2") + "','s','completed','schedule','" +
                      (i == 149 ? "not json" : "{\"a\":1}") + "','" + created + "')");
    }
    auto all = load_routine_runs(state_->database(), std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 100u);
    EXPECT_EQ(all->front().id, "run149");
    EXPECT_EQ(all->back().id, "run50");
    // A snapshot that does not parse becomes an empty object; the run itself is still listed.
    EXPECT_EQ(boost::json::serialize(all->front().snapshot), "{}");
    auto one = load_routine_runs(state_->database(), std::string("r1"));
    ASSERT_TRUE(one);
    // The newest 100 overall hold only 50 runs of r1, so 75 shows that the routine is selected
    // before the limit applies.
    EXPECT_EQ(one->size(), 75u);

    // A run waiting for review still counts as in flight. The next insert has a new id, so only a
    // uniqueness rule on the routine can drop it.
    sqlite_->exec("INSERT INTO routine_runs (id,routine_id,scheduled_at,status,trigger_reason,created_at) "
                  "VALUES ('review','r1','s','needs-review','manual','z')");
    sqlite_->exec("INSERT INTO routine_runs (id,routine_id,scheduled_at,status,trigger_reason,created_at) "
                  "VALUES ('second','r1','s','starting','manual','z') ON CONFLICT DO NOTHING");
    EXPECT_EQ(sqlite_->value("SELECT COUNT(*) FROM routine_runs WHERE id='second'"), "0");

    // Deleting the workspace takes its routines and their runs.
    sqlite_->exec("PRAGMA foreign_keys = ON; DELETE FROM workspaces");
    EXPECT_EQ(sqlite_->value("SELECT COUNT(*) FROM routine_runs"), "0");
}

}  // namespace
}  // namespace qm::testing
