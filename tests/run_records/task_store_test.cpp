/*
 * Checks the functions that insert, read, update, list and delete task rows, partly against rows
 * written with plain SQL. Most of them work through a storage guard that the test takes once and
 * passes along, while deletion and the fixture's SQL helpers take the database itself. Reads nest
 * two answers: the outer one tells whether the read succeeded, the inner one whether a row was
 * found.
 */
#include "run_records/task_store.h"

#include "storage/database.h"
#include "storage/storage_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

class TaskStore : public testing::StoreTest {
protected:
    void sql(const std::string& text) { testing::exec(*database_, text); }
    std::optional<std::string> value(const std::string& text) { return testing::query_value(*database_, text); }
};

TEST_F(TaskStore, ATaskIsInsertedQueuedAndReadBackWithItsOwners)
{
    sql("INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) "
        "VALUES ('w2', '/w2', 'w2', 'm', 'c', 'x')");
    {
        auto guard = lock_storage(*database_);
        ASSERT_TRUE(guard);
        // The single time given here fills both created_at and updated_at, as the reads below
        // confirm.
        ASSERT_TRUE(insert_task(**guard, "t1", "w", std::string("team-1"), "fix it", "2026-01-02T03:04:05Z"));
        ASSERT_TRUE(insert_task(**guard, "t2", "w2", std::nullopt, "other", "2026-01-02T03:04:06Z"));

        auto task = load_task_row(**guard, "t1");
        ASSERT_TRUE(task && *task);
        EXPECT_EQ((*task)->id, "t1");
        EXPECT_EQ((*task)->prompt, "fix it");
        EXPECT_EQ((*task)->status, TaskStatus::queued);
        EXPECT_EQ((*task)->created_at, "2026-01-02T03:04:05Z");
        EXPECT_EQ((*task)->updated_at, "2026-01-02T03:04:05Z");
        EXPECT_TRUE((*task)->runs.empty());

        auto owners = load_task_owners(**guard, "t2");
        ASSERT_TRUE(owners && *owners);
        EXPECT_EQ((*owners)->workspace_id, "w2");
        EXPECT_EQ((*owners)->team_run_id, std::nullopt);

        // An id without a row is a successful read with nothing inside, not an error, so the outer
        // result can be dereferenced.
        for (const char* missing : {"", "t3"}) {
            EXPECT_FALSE(load_task_row(**guard, missing)->has_value()) << missing;
            EXPECT_FALSE(load_task_owners(**guard, missing)->has_value()) << missing;
            EXPECT_EQ(*stored_task_status(**guard, missing), std::nullopt) << missing;
        }
    }
    // The owners were loaded only for t2, which has no team run, so t1's stored team run is read
    // here by SQL, after the block has released the guard.
    EXPECT_EQ(value("SELECT team_run_id FROM tasks WHERE id = 't1'"), "team-1");
}

TEST_F(TaskStore, StatusWritesAndDeletionSayWhatHappened)
{
    {
        auto guard = lock_storage(*database_);
        ASSERT_TRUE(guard);
        ASSERT_TRUE(insert_task(**guard, "t1", "w", std::nullopt, "p", "t0"));

        ASSERT_TRUE(write_task_status(**guard, "t1", TaskStatus::hibernated, "t1-time"));
        EXPECT_EQ(*stored_task_status(**guard, "t1"), "hibernated");
        ASSERT_TRUE(mark_task_cancelled(**guard, "t1", "t2-time"));
        EXPECT_EQ(*stored_task_status(**guard, "t1"), "cancelled");
        EXPECT_EQ((*load_task_row(**guard, "t1"))->updated_at, "t2-time");
    }

    // The result tells whether a row was removed: the second call finds none and yields false,
    // which is not an error. A failed deletion would match neither expectation.
    EXPECT_EQ(delete_task_row(*database_, "t1"), true);
    EXPECT_EQ(delete_task_row(*database_, "t1"), false);
}

TEST_F(TaskStore, ATeamRunsTasksComeNewestFirstTheLaterInsertFirstAmongEqualTimes)
{
    sql("INSERT INTO tasks (id, workspace_id, team_run_id, prompt, status, created_at, updated_at) VALUES "
        "('old', 'w', 'r', 'p', 'queued', '1', '1'), ('other-run', 'w', 's', 'p', 'queued', '5', '5'), "
        "('a', 'w', 'r', 'p', 'queued', '3', '3'), ('b', 'w', 'r', 'p', 'queued', '3', '3'), "
        "('new', 'w', 'r', 'p', 'queued', '4', '4')");
    auto guard = lock_storage(*database_);
    ASSERT_TRUE(guard);
    // Times 4, 3, 3, 1 give the order, and b precedes a because it was inserted later. The row
    // with time 5 belongs to another team run and would lead the list if the filter were lost.
    EXPECT_EQ(*team_run_task_ids(**guard, "r"), (std::vector<std::string>{"new", "b", "a", "old"}));
    EXPECT_TRUE(team_run_task_ids(**guard, "none")->empty());
}

TEST_F(TaskStore, AStatusOutsideItsVocabularyReadsAsAStoredTextError)
{
    // The row is written by SQL because write_task_status takes a TaskStatus, while this test
    // needs text that the type does not cover.
    sql("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES "
        "('t', 'w', 'p', 'paused', 'x', 'x')");
    auto guard = lock_storage(*database_);
    ASSERT_TRUE(guard);
    auto task = load_task_row(**guard, "t");
    // The whole read fails here, unlike a missing row, which succeeds with an empty inner value;
    // error() may be called only after this check.
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().kind(), StorageError::Kind::Json);
}

}  // namespace
}  // namespace qm
