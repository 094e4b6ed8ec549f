/*
 * Checks that the task list is loaded whole, with each task's runs and each run's output, events,
 * verification and checks, in six statements at most. The tests store rows through the fixture's
 * SQL helpers, load the list and look at the records or their JSON. They fix the order, the limits
 * on tasks, chunks and events, and the rule that one bad value fails the load. A lookup of a
 * single task has to agree with the list about which tasks are in it.
 */
#include "run_records/lifecycle_batch.h"

#include "storage/database.h"
#include "storage/storage_command_errors.h"
#include "storage/storage_fixture.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace qm {
namespace {

class LifecycleBatch : public testing::StoreTest {
protected:
    void sql(const std::string& text) { testing::exec(*database_, text); }

    // Stores one task; created_at also serves as updated_at. The values are pasted into the SQL
    // between single quotes, so they must not hold a quote themselves.
    void add_task(const std::string& id, const std::string& created_at, const std::string& status = "running")
    {
        sql("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES ('" + id +
            "', 'w', 'prompt " + id + "', '" + status + "', '" + created_at + "', '" + created_at + "')");
    }

    void add_run(const std::string& id, const std::string& task_id, const std::string& started_at = "s",
                 const std::string& agent = "codex", const std::string& status = "running")
    {
        sql("INSERT INTO agent_runs (id, task_id, agent, status, started_at) VALUES ('" + id + "', '" + task_id +
            "', '" + agent + "', '" + status + "', '" + started_at + "')");
    }

    // `count` chunks and events with sequences 1..count.
    void add_output_and_events(const std::string& run_id, int chunks, int events)
    {
        // The numbers start at 1 before the limit is tested, so a count of 0 would still store one
        // row.
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(chunks) +
            ") INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) SELECT '" + run_id +
            "-o' || i, '" + run_id + "', i, 't', 'stdout', 'line ' || i FROM n");
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(events) +
            ") INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind) SELECT '" + run_id +
            "-e' || i, '" + run_id + "', i, 't', 'assistant-delta' FROM n");
    }

    // The batch, counting the statements it starts.
    Result<std::vector<AgentTask>, StorageError> load_counting(int& statements)
    {
        statements = 0;
        auto trace = [](unsigned, void* context, void*, void*) -> int {
            ++*static_cast<int*>(context);
            return 0;
        };
        // SQLite hands the counter's address back to the callback as each statement starts. The
        // lock guard is a temporary that ends with this line, so this helper no longer holds the
        // lock when it calls the load with the database.
        sqlite3_trace_v2((*lock_storage(*database_))->handle(), SQLITE_TRACE_STMT, trace, &statements);
        auto tasks = load_task_lifecycle_batch(*database_);
        // Turns the trace off, since the callback points to a variable of the caller that may be
        // gone when the next statement runs.
        sqlite3_trace_v2((*lock_storage(*database_))->handle(), 0, nullptr, nullptr);
        return tasks;
    }
};

TEST_F(LifecycleBatch, NoTasksIsOneStatementAndTasksWithoutRunsTwo)
{
    int statements = 0;
    auto tasks = load_counting(statements);
    ASSERT_TRUE(tasks);
    EXPECT_TRUE(tasks->empty());
    // With no tasks there is nothing to look up runs for, so the load ends after its first
    // statement.
    EXPECT_EQ(statements, 1);

    add_task("t1", "2024-01-01T00:00:00.000Z", "queued");
    tasks = load_counting(statements);
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_TRUE(tasks->front().runs.empty());
    EXPECT_EQ(tasks->front().status, TaskStatus::queued);
    // The second statement asks for runs; as it finds none, the queries for rows below a run are
    // left out.
    EXPECT_EQ(statements, 2);
}

TEST_F(LifecycleBatch, LoadsTheWholeTreeInSixStatements)
{
    add_task("old", "2024-01-01T00:00:00.000Z");
    add_task("new", "2024-02-01T00:00:00.000Z", "completed");
    sql("UPDATE tasks SET team_run_id = 'tr' WHERE id = 'new'");
    // Runs come in rowid order whatever their start times.
    add_run("r2", "new", "2024-02-01T00:00:09.000Z", "command-code", "completed");
    add_run("r1", "new", "2024-02-01T00:00:01.000Z", "claude", "failed");
    add_run("r0", "old");
    // An unread of 7 shows that a number other than 1 reads as true, and the exit code of -1 that
    // the sign is kept. cleaned_at stays NULL for the empty optional.
    sql("UPDATE agent_runs SET branch_name = 'b', worktree_path = '/wt', base_commit = 'c', applied_at = 'a', "
        "model = 'm', provider_id = 'p', effort = 'high', unread = 7, needs_input = 1, pid = 42, exit_code = -1, "
        "finished_at = 'f' WHERE id = 'r2'");
    // Stored in reverse, so that the chunks can only come out as o1, o2 if they are read by
    // sequence.
    sql("INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) VALUES "
        "('o2', 'r2', 2, 't2', 'system', 'two'), ('o1', 'r2', 1, 't1', 'stderr', 'one')");
    sql("INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, item_id, role, text, payload_json) "
        "VALUES ('e1', 'r2', 1, 't', 'tool-started', 'i', 'assistant', 'x', '{\"tool\":\"ls\"}')");
    sql("INSERT INTO foundry_verifications (run_id, status, fingerprint, started_at) "
        "VALUES ('r2', 'passed', 'fp', 's')");
    // lint is stored before build, so the expected order is not the alphabetical one. The NULL
    // results are those of a check that has not run, and the orphan belongs to r1, which has no
    // verification to carry it.
    sql("INSERT INTO foundry_check_results (run_id, check_id, label, command, required, status, exit_code, "
        "duration_ms, output) VALUES ('r2', 'lint', 'Lint', 'make lint', 1, 'passed', 0, 12, 'ok'), "
        "('r2', 'build', 'Build', 'make', 0, 'not-run', NULL, NULL, ''), "
        "('r1', 'orphan', 'Orphan', 'true', 1, 'failed', 1, 1, '')");

    int statements = 0;
    auto tasks = load_counting(statements);
    ASSERT_TRUE(tasks) << tasks.error().debug_string();
    EXPECT_EQ(statements, 6);
    ASSERT_EQ(tasks->size(), 2u);
    const auto& task = tasks->at(0);
    EXPECT_EQ(task.id, "new");
    EXPECT_EQ(task.team_run_id, "tr");
    EXPECT_EQ(tasks->at(1).id, "old");
    ASSERT_EQ(task.runs.size(), 2u);
    EXPECT_EQ(task.runs[0].id, "r2");
    EXPECT_EQ(task.runs[1].id, "r1");
    ASSERT_EQ(tasks->at(1).runs.size(), 1u);

    const auto& run = task.runs[0];
    EXPECT_EQ(run.agent, AgentKind::command_code);
    EXPECT_EQ(run.status, AgentRunStatus::completed);
    EXPECT_TRUE(run.unread);
    EXPECT_TRUE(run.needs_input);
    EXPECT_EQ(run.pid, 42);
    EXPECT_EQ(run.exit_code, -1);
    EXPECT_EQ(run.cleaned_at, std::nullopt);
    ASSERT_EQ(run.output.size(), 2u);
    EXPECT_EQ(run.output[0].id, "o1");
    EXPECT_EQ(run.output[0].stream, RunOutputStream::stderr);
    ASSERT_TRUE(run.events);
    EXPECT_EQ(run.events->at(0).payload.at("tool"), "ls");
    ASSERT_TRUE(run.verification);
    ASSERT_EQ(run.verification->checks.size(), 2u);
    EXPECT_EQ(run.verification->checks[0].id, "lint");
    EXPECT_EQ(run.verification->checks[1].status, VerificationStatus::not_run);
    // The check of a run without a verification is nowhere.
    EXPECT_FALSE(task.runs[1].verification);

    // Compares the whole text because key order is part of the form, and it is not alphabetical:
    // id comes before effort and needsInput before events. Unset values are written as null.
    EXPECT_EQ(boost::json::serialize(record::write(task.runs[0])),
              R"({"agent":"command-code","appliedAt":"a","baseCommit":"c","branchName":"b","cleanedAt":null,)"
              R"("exitCode":-1,"finishedAt":"f","id":"r2","effort":"high","model":"m","providerId":"p",)"
              R"("needsInput":true,"events":[{"id":"e1","itemId":"i","kind":"tool-started","occurredAt":"t",)"
              R"("payload":{"tool":"ls"},"role":"assistant","runId":"r2","sequence":1,"status":null,"text":"x",)"
              R"("title":null,"turnId":null}],"output":[{"id":"o1","occurredAt":"t1","sequence":1,)"
              R"("stream":"stderr","text":"one"},{"id":"o2","occurredAt":"t2","sequence":2,"stream":"system",)"
              R"("text":"two"}],"pid":42,"startedAt":"2024-02-01T00:00:09.000Z","status":"completed",)"
              R"("taskId":"new","unread":true,"verification":{"checks":[{"id":"lint","label":"Lint",)"
              R"("command":"make lint","required":true,"status":"passed","durationMs":12,"exitCode":0,)"
              R"("finishedAt":null,"output":"ok","startedAt":null},{"id":"build","label":"Build","command":"make",)"
              R"("required":false,"status":"not-run","durationMs":null,"exitCode":null,"finishedAt":null,)"
              R"("output":"","startedAt":null}],"finishedAt":null,"fingerprint":"fp","runId":"r2",)"
              R"("startedAt":"s","status":"passed"},"worktreePath":"/wt"})");
    // A run without events leaves the member out.
    EXPECT_EQ(boost::json::serialize(record::write(task.runs[1])).find("\"events\""), std::string::npos);
}

TEST_F(LifecycleBatch, KeepsTheNewestTasksChunksAndEvents)
{
    // One task more than the list holds. The number is padded to three digits so that creation
    // times compare as text in number order, t2 before t10.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
        "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) "
        "SELECT 't' || i, 'w', 'p', 'running', printf('2024-01-01T00:00:%03d.000Z', i), 'u' FROM n");
    add_run("oldest-run", "t1");
    add_run("busy", "t501");
    // Past both limits: the last 300 of 450 chunks start at 450 - 300 + 1 = 151, and the last 500
    // of 700 events at 201.
    add_output_and_events("busy", 450, 700);
    add_output_and_events("oldest-run", 3, 3);

    auto tasks = load_task_lifecycle_batch(*database_);
    ASSERT_TRUE(tasks) << tasks.error().debug_string();
    ASSERT_EQ(tasks->size(), 500u);
    EXPECT_EQ(tasks->front().id, "t501");
    EXPECT_EQ(tasks->back().id, "t2");
    const auto& run = tasks->front().runs.at(0);
    ASSERT_EQ(run.output.size(), 300u);
    EXPECT_EQ(run.output.front().sequence, 151);
    EXPECT_EQ(run.output.back().sequence, 450);
    ASSERT_TRUE(run.events);
    ASSERT_EQ(run.events->size(), 500u);
    EXPECT_EQ(run.events->front().sequence, 201);
    EXPECT_EQ(run.events->back().sequence, 700);
}

// One task is read when the list holds it, ties in creation time at the
// list's end included as the list takes them.
TEST_F(LifecycleBatch, OneTaskIsFoundWhenTheListHoldsIt)
{
    // 499 tasks leave one free place in a list of 500, and the three tied tasks compete for it.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
        "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) "
        "SELECT 't' || i, 'w', 'p', 'running', printf('2024-01-01T00:01:%03d.000Z', i), 'u' FROM n");
    // Three made at the same time, older than the rest: the list takes the
    // first stored of them only.
    for (const char* id : {"tie-a", "tie-b", "tie-c"})
        add_task(id, "2024-01-01T00:00:00.000Z");
    add_run("run", "tie-a");
    auto listed = load_task_lifecycle_batch(*database_);
    ASSERT_TRUE(listed) << listed.error().debug_string();
    ASSERT_EQ(listed->back().id, "tie-a");
    auto guard = *lock_storage(*database_);
    for (const auto& task : *listed) {
        auto found = load_task_in_lifecycle_batch(*guard, task.id);
        // Two levels: the outer result says whether the read worked, the inner one whether the
        // list holds the task.
        ASSERT_TRUE(found && *found) << task.id;
        EXPECT_EQ((*found)->id, task.id);
    }
    EXPECT_EQ((*load_task_in_lifecycle_batch(*guard, "tie-a"))->runs.size(), 1u);
    // A stored task beyond the list's end is answered like an unknown id: nothing found, and no
    // error.
    for (const char* id : {"tie-b", "tie-c", "no-such-task"}) {
        auto found = load_task_in_lifecycle_batch(*guard, id);
        ASSERT_TRUE(found) << found.error().debug_string();
        EXPECT_FALSE(*found) << id;
    }
}

TEST_F(LifecycleBatch, OneUnreadableRowFailsTheWholeBatch)
{
    struct Case {
        const char* name;
        const char* statement;
    };
    // The statements go without a WHERE because each table they touch holds a single row in that
    // round.
    const Case cases[] = {
        {"a run status outside the list", "UPDATE agent_runs SET status = 'paused'"},
        {"an agent outside the list", "UPDATE agent_runs SET agent = 'vim'"},
        {"a task status in capitals", "UPDATE tasks SET status = 'Running'"},
        {"an output stream outside the list", "UPDATE run_output SET stream = 'stdin'"},
        {"an event kind outside the list", "UPDATE agent_run_events SET kind = 'note'"},
        {"a payload that is an array", "UPDATE agent_run_events SET payload_json = '[]'"},
        {"a payload that is not JSON", "UPDATE agent_run_events SET payload_json = '{'"},
        {"a verification status outside the list", "UPDATE foundry_verifications SET status = 'ok'"},
        {"a check status outside the list", "UPDATE foundry_check_results SET status = 'ok'"},
        {"a required column of the wrong type", "UPDATE agent_runs SET unread = 'yes'"},
    };
    for (const auto& c : cases) {
        // The same ids are stored again in every round, so the rows of the round before have to
        // go, those below the task with it.
        sql("DELETE FROM tasks");
        add_task("t", "2024-01-01T00:00:00.000Z");
        add_run("r", "t");
        // One chunk and one event are enough, but needed: an UPDATE that met no row would leave
        // the batch readable.
        add_output_and_events("r", 1, 1);
        sql("INSERT INTO foundry_verifications (run_id, status, fingerprint) VALUES ('r', 'running', 'f')");
        sql("INSERT INTO foundry_check_results (run_id, check_id, label, command, required, status) "
            "VALUES ('r', 'c', 'l', 'c', 1, 'running')");
        // The rows load before the change, so the failure after it is due to that statement alone.
        ASSERT_TRUE(load_task_lifecycle_batch(*database_)) << c.name;
        sql(c.statement);
        auto tasks = load_task_lifecycle_batch(*database_);
        ASSERT_FALSE(tasks) << c.name;
        // A value that cannot be read is reported under the same kind as a database failure, and
        // so becomes the general storage error of a command.
        EXPECT_EQ(tasks.error().kind(), StorageError::Kind::Sqlite) << c.name;
        EXPECT_EQ(to_command_error(tasks.error()), WORKSPACE_STORAGE_FAILED) << c.name;
    }
}

}  // namespace
}  // namespace qm
