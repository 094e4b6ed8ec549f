// Task and run records on a real store: loading with their bounds, strict
// vocabularies, and the guarded writes of the run store.

#include "run_fixture.h"

namespace qm::testing {
namespace {

// Checks how task and run records come back from a real store and how guarded writes change them.
// Each test adds a workspace before calling task_with_runs, which files the task under the current
// workspace id, then uses raw SQL to reach states such as long histories or damaged texts. The
// AgentTask it returns is a snapshot, so tests take ids from it and load again to see the effect
// of a write.
class RunRecordsTest : public RunStoreTest {
protected:
    // A task with one run per status, inserted straight into the store.
    AgentTask task_with_runs(const std::vector<std::string>& statuses)
    {
        auto task = insert_task_row(database(), "Do it", workspace_id_, std::nullopt);
        EXPECT_TRUE(task);
        for (const auto& status : statuses) {
            auto run = insert_agent_run_row(database(), task->id, AgentKind::claude, std::nullopt, std::nullopt,
                                            std::nullopt);
            EXPECT_TRUE(run);
            // The path gives the run a worktree to keep, which reopening requires, and the pid
            // gives hibernation something to clear.
            sql("UPDATE agent_runs SET status = '" + status + "', worktree_path = '/w', pid = 7 WHERE id = '" +
                run->id + "'");
        }
        return load_task(task->id);
    }
};

TEST_F(RunRecordsTest, RunsLoadTheirNewestEventsAndOutputInOrder)
{
    add_repository_workspace();
    auto task = task_with_runs({"completed"});
    const auto id = task.runs[0].id;
    // The recursive queries number 750 events and 320 output chunks from 1. All rows share the
    // time 't', so time cannot decide which are newest.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 750) "
        "INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, payload_json) "
        "SELECT 'e' || i, '" +
        id +
        "', i, 't', 'runtime', '{}' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 320) "
        "INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) "
        "SELECT 'o' || i, '" +
        id + "', i, 't', 'stdout', 'x' FROM n;");
    auto run = load_run(id);
    ASSERT_TRUE(run.events);
    EXPECT_EQ(run.events->size(), 500u);
    // The newest 500 of 750 events start at 750 - 500 + 1 = 251, and the newest 300 of 320 chunks
    // at 21. Both lists run from oldest to newest.
    EXPECT_EQ(run.events->front().sequence, 251);
    EXPECT_EQ(run.events->back().sequence, 750);
    EXPECT_EQ(run.output.size(), 300u);
    EXPECT_EQ(run.output.front().sequence, 21);
    EXPECT_FALSE(run.verification);

    // Appending keeps at most 300 chunks, numbered on.
    ASSERT_TRUE(append_run_output(database(), id, RunOutputStream::system, "last"));
    run = load_run(id);
    EXPECT_EQ(run.output.back().sequence, 321);
    // Counts the table itself: a load returns at most 300 chunks, so it could not show whether
    // older rows were deleted.
    EXPECT_EQ(query_value(database(), "SELECT COUNT(*) FROM run_output WHERE run_id = '" + id + "'"), "300");
}

TEST_F(RunRecordsTest, UnknownStoredTextsFailTheLoadWithTheJsonKind)
{
    add_repository_workspace();
    auto task = task_with_runs({"completed"});
    const auto id = task.runs[0].id;
    // Each pair damages one stored value and then undoes it, so that every failure has a single
    // cause. 'Running' differs from a known status only in case, and '[]' is valid JSON but not an
    // object.
    const std::pair<std::string, std::string> corruptions[] = {
        {"UPDATE agent_runs SET status = 'Running'", "UPDATE agent_runs SET status = 'completed'"},
        {"INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, payload_json) VALUES ('bad', '" + id +
             "', 1, 't', 'runtime', '[]')",
         "DELETE FROM agent_run_events"},
        {"INSERT INTO foundry_verifications (run_id, status, fingerprint) VALUES ('" + id + "', 'passing', 'f')",
         "DELETE FROM foundry_verifications"},
    };
    for (const auto& [corrupt, repair] : corruptions) {
        sql(corrupt);
        auto run = lock_and_load_agent_run(database(), id);
        ASSERT_FALSE(run) << corrupt;
        EXPECT_EQ(run.error().kind(), StorageError::Kind::Json) << corrupt;
        sql(repair);
    }
    // Loading again after the last repair shows that the damage alone caused the failures.
    EXPECT_TRUE(lock_and_load_agent_run(database(), id));
}

TEST_F(RunRecordsTest, GuardedWritesChangeOnlyTheStatusesTheyLeave)
{
    add_repository_workspace();
    auto task = task_with_runs({"completed", "failed", "hibernated", "cancelled", "running"});
    const auto& runs = task.runs;

    // Reopening: finished runs that keep their worktree, never cancelled ones.
    EXPECT_TRUE(*mark_agent_run_hibernated(database(), runs[1].id));
    auto reopened = load_run(runs[1].id);
    EXPECT_EQ(reopened.status, AgentRunStatus::hibernated);
    EXPECT_FALSE(reopened.pid);
    EXPECT_FALSE(*mark_agent_run_hibernated(database(), runs[3].id));
    sql("UPDATE agent_runs SET worktree_path = '' WHERE id = '" + runs[0].id + "'");
    // This run is completed and would qualify, but without a worktree path there is nothing to
    // reopen.
    EXPECT_FALSE(*mark_agent_run_hibernated(database(), runs[0].id));

    // The cleaned mark keeps its first time and skips unfinished runs.
    EXPECT_TRUE(*mark_agent_run_cleaned(database(), runs[0].id));
    auto first = load_run(runs[0].id).cleaned_at;
    // The second call still returns true although the stored time stays as it was, so true does
    // not mean that the time was written now.
    EXPECT_TRUE(*mark_agent_run_cleaned(database(), runs[0].id));
    EXPECT_EQ(load_run(runs[0].id).cleaned_at, first);
    EXPECT_FALSE(*mark_agent_run_cleaned(database(), runs[4].id));

    // A finished run keeps its status unless the same status is written.
    EXPECT_FALSE(*finish_agent_run(database(), runs[3].id, AgentRunStatus::failed, 1));
    EXPECT_EQ(load_run(runs[3].id).status, AgentRunStatus::cancelled);

    // Cancelling the task cancels its unfinished runs only.
    ASSERT_TRUE(cancel_task_rows(database(), task.id));
    auto cancelled = load_task(task.id);
    EXPECT_EQ(cancelled.status, TaskStatus::cancelled);
    // Run 1 began as failed but was hibernated above, so it counts as unfinished here and is
    // cancelled with runs 2 and 4. Run 0 stays completed.
    const AgentRunStatus expected[] = {AgentRunStatus::completed, AgentRunStatus::cancelled, AgentRunStatus::cancelled,
                                       AgentRunStatus::cancelled, AgentRunStatus::cancelled};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(cancelled.runs[i].status, expected[i]) << i;
    // An unknown task matches no rows, which is a success and not an error.
    EXPECT_TRUE(cancel_task_rows(database(), "no-such-task"));
}

}  // namespace
}  // namespace qm::testing
