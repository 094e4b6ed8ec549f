/*
 * Checks how work that was still under way when the application stopped is closed at the next
 * start. Each test seeds rows in several states through the fixture's database, runs the recovery,
 * and compares both the rows that must change and the neighbours that must not. Three tests call
 * `recover_interrupted_work` with a fixed start time, so timestamps can be compared exactly. The
 * last reaches it by reopening the store, where the time is the current one and only its form can
 * be checked.
 */
#include "storage/recovery.h"

#include "storage/storage_fixture.h"
#include "storage/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

namespace qm {
namespace {

using testing::query;
using testing::query_value;

// Has the same 24-character form as the timestamps the store writes, and differs from the seeded
// times, so a column equal to it was set by the recovery.
constexpr const char* START = "2025-06-01T10:00:00.000Z";

class Recovery : public testing::StoreTest {
protected:
    // An empty `run_statuses` adds the task without runs. The tests that insert `agent_runs` rows
    // with ids of their own rely on this, since they expect to read back those rows alone.
    void add_task(const std::string& id, const std::string& status, const std::vector<std::string>& run_statuses)
    {
        testing::insert_task_with_runs(*database_, id, status, run_statuses);
    }
};

TEST_F(Recovery, CutOffRunsFailAndUnfinishedChecksAreCancelled)
{
    add_task("t", "completed", {});
    // r1 has a pid and an exit code to be cleared, r2 already has a finish time, r3 ended
    // normally, and r4 never got past the queue. The two checks differ only in whether a finish
    // time is present.
    testing::exec(*database_, R"sql(
      INSERT INTO agent_runs (id, task_id, agent, status, pid, exit_code, finished_at)
        VALUES ('r1', 't', 'codex', 'running', 42, 3, NULL),
               ('r2', 't', 'codex', 'preparing', NULL, NULL, '2025-01-01T00:00:00.000Z'),
               ('r3', 't', 'codex', 'completed', 7, 0, NULL),
               ('r4', 't', 'codex', 'queued', NULL, NULL, NULL);
      INSERT INTO foundry_verifications (run_id, status, fingerprint) VALUES ('r1', 'running', 'f'), ('r3', 'passed', 'f');
      INSERT INTO foundry_check_results (run_id, check_id, label, command, required, status, finished_at)
        VALUES ('r1', 'c1', 'l', 'make', 1, 'running', NULL), ('r1', 'c2', 'l', 'make', 1, 'running', 'earlier');
    )sql");
    ASSERT_TRUE(recover_interrupted_work(*database_, START));

    auto runs = query(*database_, "SELECT id, status, pid, exit_code, finished_at, unread FROM agent_runs ORDER BY id");
    // The cut-off runs lose pid and exit code and are marked unread. START only fills an empty
    // `finished_at`, so r2 keeps its January time. r3 is left as it was, even though its finish
    // time is NULL.
    EXPECT_EQ(runs[0], (testing::Row{"r1", "failed", std::nullopt, std::nullopt, START, "1"}));
    EXPECT_EQ(runs[1], (testing::Row{"r2", "failed", std::nullopt, std::nullopt, "2025-01-01T00:00:00.000Z", "1"}));
    EXPECT_EQ(runs[2], (testing::Row{"r3", "completed", "7", "0", std::nullopt, "0"}));
    EXPECT_EQ(runs[3], (testing::Row{"r4", "failed", std::nullopt, std::nullopt, START, "1"}));

    EXPECT_EQ(query(*database_, "SELECT run_id, status, finished_at FROM foundry_verifications ORDER BY run_id"),
              (std::vector<testing::Row>{{"r1", "cancelled", START}, {"r3", "passed", std::nullopt}}));
    // Checks follow the same rule: c2 is cancelled but keeps its `earlier` finish time.
    EXPECT_EQ(query(*database_, "SELECT check_id, status, finished_at FROM foundry_check_results ORDER BY check_id"),
              (std::vector<testing::Row>{{"c1", "cancelled", START}, {"c2", "cancelled", "earlier"}}));
}

TEST_F(Recovery, CutOffRunsEndWithAnEventSayingTheApplicationStopped)
{
    add_task("t", "completed", {});
    // The events of r1 have a gap between 1 and 7, which tells the highest sequence apart from the
    // number of events. r4 is hibernated, a state that does not count as cut off.
    testing::exec(*database_, R"sql(
      INSERT INTO agent_runs (id, task_id, agent, status) VALUES ('r1', 't', 'codex', 'running'),
        ('r2', 't', 'claude', 'queued'), ('r3', 't', 'codex', 'completed'), ('r4', 't', 'codex', 'hibernated');
      INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind) VALUES
        ('e1', 'r1', 1, 'old', 'turn-started'), ('e2', 'r1', 7, 'old', 'assistant-message'),
        ('e3', 'r3', 1, 'old', 'turn-completed');
    )sql");
    ASSERT_TRUE(recover_interrupted_work(*database_, START));

    const char* said = "The application stopped before this run completed.";
    // Builds the expected row in the column order of the query below. The one sentence appears as
    // both title and text.
    auto stopped = [&](const char* run, const char* sequence) {
        return testing::Row{run,  sequence, START,         "runtime",
                            said, said,     "interrupted", R"({"reason":"application-stopped"})"};
    };
    // The new event follows the highest sequence of its run: 7 gives 8 for r1, and r2, with no
    // events, starts at 1. r3 and r4 get none. The seeded ids are excluded because the new ones
    // cannot be known beforehand.
    EXPECT_EQ(query(*database_, "SELECT run_id, sequence, occurred_at, kind, title, text, status, payload_json "
                                "FROM agent_run_events WHERE id NOT IN ('e1', 'e2', 'e3') ORDER BY run_id"),
              (std::vector<testing::Row>{stopped("r1", "8"), stopped("r2", "1")}));
    auto ids = query(*database_, "SELECT id FROM agent_run_events WHERE id NOT IN ('e1', 'e2', 'e3')");
    ASSERT_EQ(ids.size(), 2u);
    // The ids must be lowercase version 4 UUIDs: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    for (const auto& row : ids)
        EXPECT_TRUE(std::regex_match(*row[0],
                                     std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << *row[0];
    EXPECT_NE(ids[0][0], ids[1][0]);
    // The runs' rows are repaired as before: failed, with no exit code.
    EXPECT_EQ(query(*database_, "SELECT id, status, exit_code FROM agent_runs ORDER BY id"),
              (std::vector<testing::Row>{{"r1", "failed", std::nullopt},
                                         {"r2", "failed", std::nullopt},
                                         {"r3", "completed", std::nullopt},
                                         {"r4", "hibernated", std::nullopt}}));
}

TEST_F(Recovery, TeamRunsFailAndLiveThreadsStop)
{
    // Thread `c` is running but archived, and `d` is idle. Both must stay untouched, with no error
    // and the old `updated_at`, while `a` and `b` show that waiting for input counts as live.
    testing::exec(*database_, R"sql(
      INSERT INTO team_runs (id, team_id, workspace_id, prompt, status, team_snapshot_json, created_at, updated_at)
        VALUES ('tr1', 't', 'w', 'p', 'executing', '{}', 'old', 'old'),
               ('tr2', 't', 'w', 'p', 'completed', '{}', 'old', 'old');
      INSERT INTO workspace_threads (id, workspace_id, tab_id, provider, title, permission_mode, status,
        worktree_path, branch_name, base_commit, created_at, updated_at, archived_at)
        VALUES ('a', 'w', 'tab', 'codex', 't', 'standard', 'running', '', '', '', 'old', 'old', NULL),
               ('b', 'w', 'tab', 'codex', 't', 'standard', 'waiting-input', '', '', '', 'old', 'old', NULL),
               ('c', 'w', 'tab', 'codex', 't', 'standard', 'running', '', '', '', 'old', 'old', 'archived'),
               ('d', 'w', 'tab', 'codex', 't', 'standard', 'idle', '', '', '', 'old', 'old', NULL);
    )sql");
    ASSERT_TRUE(recover_interrupted_work(*database_, START));

    // A failed team run gets START as both its update and completion time. The completed one keeps
    // its NULL completion time.
    EXPECT_EQ(query(*database_, "SELECT id, status, error, updated_at, completed_at FROM team_runs ORDER BY id"),
              (std::vector<testing::Row>{{"tr1", "failed", "The application stopped before this team run completed.",
                                          START, START},
                                         {"tr2", "completed", std::nullopt, "old", std::nullopt}}));
    const char* stopped = "The previous desktop session ended while this thread was running. Send another message "
                          "to continue.";
    EXPECT_EQ(query(*database_, "SELECT id, status, error, updated_at FROM workspace_threads ORDER BY id"),
              (std::vector<testing::Row>{{"a", "stopped", stopped, START},
                                         {"b", "stopped", stopped, START},
                                         {"c", "running", std::nullopt, "old"},
                                         {"d", "idle", std::nullopt, "old"}}));
}

TEST_F(Recovery, StartTimeHasTheStoredTimestampForm)
{
    add_task("t", "running", {"running"});
    // Reopening runs the recovery with the current time.
    database_.reset();
    auto store = open_store(temp_.path());
    ASSERT_TRUE(store);
    auto finished = query_value(*store->database, "SELECT finished_at FROM agent_runs");
    ASSERT_TRUE(finished);
    // The date and time take 19 characters, so the point is at index 19. With three digits and the
    // Z after it the length is 24, as in START. A fixed length keeps timestamps in time order when
    // compared as text.
    EXPECT_EQ(finished->size(), 24u) << *finished;
    EXPECT_EQ(finished->back(), 'Z');
    EXPECT_EQ((*finished)[19], '.');
}

}  // namespace
}  // namespace qm
