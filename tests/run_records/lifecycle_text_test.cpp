/*
 * Compares the JSON text of the task list, put together from run texts that a connection keeps
 * between calls, with the same list loaded as records and serialized. The usual test writes the
 * text once so that runs are kept, changes rows, writes again and compares; without the first step
 * a stale text could not show. A smaller fixture pins two forms of the text exactly. Further tests
 * read the page form through a reading connection, take the short glance of the newest tasks, and
 * follow the plan, copy and keep steps that let a text be copied without the lock.
 */
#include "run_records/lifecycle_text.h"

#include "common/json/json_text.h"
#include "common/json/record.h"
#include "storage/database.h"
#include "storage/storage_fixture.h"
#include "storage/store.h"

#include <boost/json/array.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm {
namespace {

// Texts a writer gets wrong first: quotes, backslashes, every control
// character, non-ASCII, and empty text.
std::string awkward(int i)
{
    std::string text = "say \"hi\" \\ path\\to é — 漢字 🙂 ";
    // Starts at 1, so the zero character is not among them.
    for (int c = 1; c < 0x20; ++c)
        text += static_cast<char>(c);
    // The space ends the hex escape; with the e directly behind it, the e would be read as one
    // more hex digit.
    text += "\x7f end " + std::to_string(i);
    // Multiples of five, 0 included, give empty text, so callers passing 0 to 5 get it twice.
    return i % 5 == 0 ? std::string() : text;
}

// Four tasks with two runs each. The run number n goes from 0 to 7 and decides which columns are
// NULL, empty or filled and which rows lie below the run, so changing it changes what the
// statements in the tests hit: the even runs, which have a verification, are the ones named run-0.
class LifecycleText : public testing::StoreTest {
protected:
    void SetUp() override
    {
        testing::StoreTest::SetUp();
        fill();
    }

    // Also called by tests that have deleted all tasks; the ids repeat, so the tables must be
    // empty first. An ASSERT in here or in add_run returns from that function only.
    void fill()
    {
        auto guard = *lock_storage(*database_);
        ASSERT_TRUE(guard->execute("BEGIN"));
        for (int t = 0; t < 4; ++t) {
            auto task = *guard->prepare("INSERT INTO tasks (id, workspace_id, prompt, status, team_run_id, "
                                        "created_at, updated_at) VALUES (?, 'w', ?, 'running', ?, ?, ?)");
            auto id = "task-" + std::to_string(t);
            auto at = "2024-01-0" + std::to_string(t + 1) + "T00:00:00.000Z";
            // Parameter 3 is left unbound, which SQLite stores as NULL, unless t is odd. The
            // creation days rise with t, so task-3 is the newest.
            task.bind(1, id).bind(2, awkward(t + 1)).bind(4, at).bind(5, at);
            if (t % 2 == 1)
                task.bind(3, std::string("team-run"));
            ASSERT_TRUE(task.step());
            for (int r = 0; r < 2; ++r)
                add_run(*guard, id + "-run-" + std::to_string(r), id, t * 2 + r);
        }
        ASSERT_TRUE(guard->execute("COMMIT"));
    }

    void add_run(Connection& connection, const std::string& run_id, const std::string& task_id, int n)
    {
        auto run = *connection.prepare("INSERT INTO agent_runs (id, task_id, agent, status, model, effort, "
                                       "branch_name, started_at) VALUES (?, ?, 'claude', 'running', ?, ?, ?, 's')");
        run.bind(1, run_id).bind(2, task_id).bind(5, awkward(n));
        // NULL for n = 0, 3 and 6. For n = 4 the model is awkward(5), which is empty text and has
        // to come out as "" and not as null.
        if (n % 3 != 0)
            run.bind(3, awkward(n + 1));  // model; NULL otherwise
        // Empty text for even n and NULL for odd, two cases the JSON must tell apart.
        if (n % 2 == 0)
            run.bind(4, std::string(""));
        ASSERT_TRUE(run.step());
        // n = 3 and 7, the second runs of task-1 and task-3.
        if (n % 4 == 3)
            return;  // a run with no output and no events
        for (int i = 0; i < 6; ++i) {
            auto chunk = *connection.prepare("INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, "
                                             "text) VALUES (?, ?, ?, 't', ?, ?)");
            chunk.bind(1, run_id + "-o" + std::to_string(i)).bind(2, run_id).bind(3, i);
            chunk.bind(4, std::string(i % 2 ? "stderr" : "stdout")).bind(5, awkward(i));
            ASSERT_TRUE(chunk.step());
            auto event = *connection.prepare("INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, "
                                             "kind, role, text, payload_json) VALUES (?, ?, ?, 't', "
                                             "'assistant-delta', ?, ?, ?)");
            event.bind(1, run_id + "-e" + std::to_string(i)).bind(2, run_id).bind(3, i);
            if (i % 2)
                event.bind(4, std::string("assistant"));
            event.bind(5, awkward(i));
            // Payloads in the compact form (copied as they are) and not.
            const char* payloads[] = {R"({"z":1.5,"a":[null,true,"\u00e9\n"],"n":{"x":-3}})",
                                      R"({"tool":"bash","exitCode":0,"args":["é \"q\"\n"],"meta":{}})", "{}",
                                      R"({ "spaced": "\/", "twice": 1, "twice": 2 })"};
            // Six events go round four payloads, so each run that has events meets every form: n =
            // 1 takes 1, 2, 3, 0, 1, 2.
            event.bind(6, std::string(payloads[(n + i) % 4]));
            ASSERT_TRUE(event.step());
        }
        if (n % 2 == 0) {
            auto verification = "INSERT INTO foundry_verifications (run_id, status, fingerprint) VALUES ('" + run_id +
                                "', 'passed', 'f')";
            ASSERT_TRUE(connection.execute(verification.c_str()));
            auto check = "INSERT INTO foundry_check_results (run_id, check_id, label, command, required, status, "
                         "exit_code, output) VALUES ('" +
                         run_id + "', 'c', 'Build', 'make', 1, 'passed', 0, 'ok\n\"')";
            ASSERT_TRUE(connection.execute(check.c_str()));
        }
    }

    // The text as the reply wrote it before: each task's record form.
    std::string through_records()
    {
        // Loads and serializes records without the kept run texts, which makes it the measure for
        // the other writer.
        auto guard = *lock_storage(*database_);
        auto tasks = load_task_lifecycle_batch(*guard);
        EXPECT_TRUE(tasks);
        boost::json::array array;
        for (const auto& task : *tasks)
            array.push_back(record::write(task));
        return to_json_text(array);
    }

    std::string written()
    {
        auto guard = *lock_storage(*database_);
        auto text = task_lifecycle_json(*guard);
        EXPECT_TRUE(text) << (text ? "" : text.error().debug_string());
        return text ? *text : std::string();
    }

    // Counts the run texts the connection still keeps. Tests use it to show that there is
    // something kept that could go stale, or that it has been dropped.
    std::size_t kept()
    {
        auto guard = *lock_storage(*database_);
        return kept_run_texts(*guard);
    }
};

// One task with one run of each kind of row, in both forms, as exact text.
class OneRunText : public testing::StoreTest {
protected:
    void SetUp() override
    {
        testing::StoreTest::SetUp();
        auto guard = *lock_storage(*database_);
        // Output sequences 1 and 4 leave a gap, so that lastOutputSequence 4 and outputCount 2 in
        // the page form cannot be mistaken for each other.
        ASSERT_TRUE(guard->execute(
            "INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES "
            "('t','w','Fix \"it\"','running','2026-01-01T00:00:00.000Z','2026-01-02T00:00:00.000Z');"
            "INSERT INTO agent_runs (id,task_id,agent,status,model,branch_name,worktree_path,base_commit,pid,"
            "started_at,unread) VALUES ('r','t','claude','running','m','b','/w','c0',7,'s',1);"
            "INSERT INTO run_output (id,run_id,sequence,occurred_at,stream,text) VALUES "
            "('o1','r',1,'t1','stdout','one\n'),('o2','r',4,'t2','stderr','two');"
            "INSERT INTO agent_run_events (id,run_id,sequence,occurred_at,kind,role,text,payload_json) VALUES "
            "('e1','r',2,'t3','assistant-delta','assistant','hi','{\"a\":1}');"
            "INSERT INTO foundry_verifications (run_id,status,fingerprint) VALUES ('r','passed','f');"
            "INSERT INTO foundry_check_results (run_id,check_id,label,command,required,status,exit_code,output) "
            "VALUES ('r','c','Build','make',1,'passed',0,'ok')"));
    }

    std::string text(Result<std::string, StorageError> (*writer)(Connection&))
    {
        auto guard = *lock_storage(*database_);
        auto written = writer(*guard);
        EXPECT_TRUE(written) << (written ? "" : written.error().debug_string());
        return written ? *written : std::string();
    }
};

TEST_F(OneRunText, WritesEachFormExactly)
{
    const std::string task_head = R"([{"createdAt":"2026-01-01T00:00:00.000Z","id":"t","prompt":"Fix \"it\"","runs":[)";
    const std::string run_head =
        R"({"agent":"claude","appliedAt":null,"baseCommit":"c0","branchName":"b","cleanedAt":null,"exitCode":null,)"
        R"("finishedAt":null,"id":"r","effort":null,"model":"m","providerId":null,"needsInput":false,)";
    const std::string run_tail =
        R"("taskId":"t","unread":true,"verification":{"checks":[{"id":"c","label":"Build","command":"make",)"
        R"("required":true,"status":"passed","durationMs":null,"exitCode":0,"finishedAt":null,"output":"ok",)"
        R"("startedAt":null}],"finishedAt":null,"fingerprint":"f","runId":"r","startedAt":null,"status":"passed"},)"
        R"("worktreePath":"/w"})";
    const std::string task_tail =
        R"(],"status":"running","teamRunId":null,"updatedAt":"2026-01-02T00:00:00.000Z","workspaceId":"w"}])";
    EXPECT_EQ(text(&task_lifecycle_json),
              task_head + run_head +
                  R"("events":[{"id":"e1","itemId":null,"kind":"assistant-delta","occurredAt":"t3",)"
                  R"("payload":{"a":1},"role":"assistant","runId":"r","sequence":2,"status":null,"text":"hi",)"
                  R"("title":null,"turnId":null}],"output":[{"id":"o1","occurredAt":"t1","sequence":1,)"
                  R"("stream":"stdout","text":"one\n"},{"id":"o2","occurredAt":"t2","sequence":4,"stream":"stderr",)"
                  R"("text":"two"}],"pid":7,"startedAt":"s","status":"running",)" +
                  run_tail + task_tail);
    // The page form leaves out events and empties output, and gives in storedRows the counts and
    // last sequences of what is stored.
    EXPECT_EQ(text(&task_lifecycle_page_json),
              task_head + run_head + R"("output":[],"pid":7,"startedAt":"s","status":"running",)" +
                  R"("storedRows":{"eventCount":1,"lastEventSequence":2,"lastOutputSequence":4,"outputCount":2},)" +
                  run_tail + task_tail);
}

TEST_F(LifecycleText, WritesTheRecordFormByteForByteFreshAndFromKeptRuns)
{
    auto expected = through_records();
    // Makes sure the control characters of the fixture reach the text, as otherwise their escaping
    // would go unchecked.
    ASSERT_NE(expected.find("\\u0001"), std::string::npos);
    EXPECT_EQ(written(), expected);
    // All eight runs are kept, those without output and events too, so the next text can come from
    // kept parts.
    EXPECT_EQ(kept(), 8u);
    EXPECT_EQ(written(), expected);
}

// A write of each kind to a run's rows, its verification, its checks or its task.
const std::vector<std::string> RUN_ROW_WRITES = {
    "INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, payload_json) "
    "VALUES ('new-e', 'task-1-run-0', 99, 't', 'assistant-delta', '{}')",
    "UPDATE agent_run_events SET text = 'changed' WHERE id = 'task-2-run-0-e3'",
    "DELETE FROM agent_run_events WHERE id = 'task-0-run-0-e0'",
    "INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) "
    "VALUES ('new-o', 'task-3-run-0', 99, 't', 'system', 'x')",
    "UPDATE run_output SET text = 'changed' WHERE id = 'task-1-run-0-o2'",
    "DELETE FROM run_output WHERE id = 'task-0-run-0-o5'",
    "UPDATE agent_runs SET status = 'completed', unread = 1 WHERE id = 'task-2-run-1'",
    "INSERT INTO foundry_verifications (run_id, status, fingerprint) VALUES ('task-0-run-1', 'running', 'g')",
    "UPDATE foundry_verifications SET status = 'failed' WHERE run_id = 'task-0-run-0'",
    "UPDATE foundry_check_results SET output = 'again' WHERE run_id = 'task-1-run-0'",
    "DELETE FROM foundry_check_results WHERE run_id = 'task-2-run-0'",
    "DELETE FROM agent_runs WHERE id = 'task-3-run-1'",
    "UPDATE tasks SET prompt = 'new prompt' WHERE id = 'task-3'",
};

// The writes pile up: each meets the rows the earlier ones left. The last changes only a task's
// prompt, which lies outside the run texts and must still show.
TEST_F(LifecycleText, EveryWriteToARunsRowsIsSeenInTheNextText)
{
    for (const auto& write : RUN_ROW_WRITES) {
        SCOPED_TRACE(write);
        // Brings the kept texts up to date, so that only the write below can make one stale.
        auto before = written();
        testing::exec(*database_, write);
        auto after = written();
        // A statement that hit no row would make the comparison below pass without testing
        // anything.
        EXPECT_NE(after, before);
        EXPECT_EQ(after, through_records());
    }
}

// A reader keeps the page's run texts without the writer's triggers: each is
// checked against its task's mark and the run's stored figures, read in the
// reading's own transaction.
TEST_F(LifecycleText, EveryWriteToARunsRowsIsSeenInTheNextPageTextOfAReader)
{
    // The reading lives until the lambda returns, so its transaction has ended before the next
    // write and each call sees what is stored by then.
    auto on_the_reader = [&] {
        auto reading = begin_reading(*database_);
        EXPECT_TRUE(reading);
        auto text = task_lifecycle_page_json(reading->connection());
        EXPECT_TRUE(text) << (text ? "" : text.error().debug_string());
        return text ? *text : std::string();
    };
    // Written afresh: a reading connection of its own, with nothing kept.
    auto afresh = [&] {
        auto connection = open_reading_connection(temp_.path() / DATABASE_FILE_NAME, 1000);
        EXPECT_TRUE(connection);
        auto text = task_lifecycle_page_json(*connection);
        EXPECT_TRUE(text);
        return text ? *text : std::string();
    };
    sqlite3* writer = (*lock_storage(*database_))->handle();
    {
        auto reading = begin_reading(*database_);
        ASSERT_TRUE(reading);
        // On the writer's own connection the triggers would do the work, and this test would not
        // reach the reader's checks.
        ASSERT_NE(reading->connection().handle(), writer);
    }
    ASSERT_EQ(on_the_reader(), afresh());
    for (const auto& write : RUN_ROW_WRITES) {
        SCOPED_TRACE(write);
        // Called for its effect alone: the reader now keeps texts from before the write.
        on_the_reader();
        testing::exec(*database_, write);
        EXPECT_EQ(on_the_reader(), afresh());
    }
}

TEST_F(LifecycleText, AnUnreadableRowFailsTheTextAfterKeptRunsToo)
{
    // Apart from the task's status, the bad values are in runs whose good text is already kept,
    // which must not hide them.
    const char* writes[] = {
        "UPDATE agent_runs SET status = 'paused' WHERE id = 'task-1-run-0'",
        "UPDATE agent_runs SET agent = 'vim' WHERE id = 'task-1-run-0'",
        "UPDATE agent_runs SET unread = 'yes' WHERE id = 'task-1-run-0'",
        "UPDATE tasks SET status = 'Running' WHERE id = 'task-2'",
        "UPDATE run_output SET stream = 'stdin' WHERE id = 'task-0-run-0-o1'",
        "UPDATE run_output SET sequence = 'late' WHERE id = 'task-0-run-0-o5'",
        "UPDATE agent_run_events SET kind = 'note' WHERE id = 'task-0-run-0-e2'",
        "UPDATE agent_run_events SET payload_json = '[]' WHERE id = 'task-0-run-0-e2'",
        "UPDATE agent_run_events SET payload_json = '{' WHERE id = 'task-0-run-0-e2'",
        "UPDATE foundry_verifications SET status = 'ok' WHERE run_id = 'task-0-run-0'",
        "UPDATE foundry_check_results SET status = 'ok' WHERE run_id = 'task-0-run-0'",
    };
    for (const char* write : writes) {
        SCOPED_TRACE(write);
        written();
        ASSERT_GT(kept(), 0u);
        testing::exec(*database_, write);
        {
            // The block frees the lock before fill takes it again.
            auto guard = *lock_storage(*database_);
            auto text = task_lifecycle_json(*guard);
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().kind(), StorageError::Kind::Sqlite);
        }
        // A bad row would fail the later rounds as well, so the tables are emptied and filled
        // afresh.
        testing::exec(*database_, "DELETE FROM tasks");
        fill();
    }
    // The failures must leave nothing behind: once the rows are good, the text is right again.
    EXPECT_EQ(written(), through_records());
}

// The glance is the document's list cut to its newest tasks, each run with
// only what a glance shows: the same order (a tie in creation time too),
// texts, flags and verification status.
TEST_F(LifecycleText, AGlanceShowsTheNewestTasksAsTheDocumentListsThem)
{
    // Created at the same time as task-3 but stored later, so it comes second, ahead of task-2.
    testing::exec(*database_, "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES "
                              "('tied', 'w', 'p', 'queued', '2024-01-04T00:00:00.000Z', 'u')");
    testing::exec(*database_, "UPDATE agent_runs SET needs_input = 1 WHERE id = 'task-2-run-1'");
    auto listed = parse_json_text(written());
    ASSERT_TRUE(listed);
    boost::json::array expected;
    for (const auto& task : listed->as_array()) {
        if (expected.size() == 3)
            break;
        boost::json::object glance;
        for (const char* key : {"id", "prompt", "status", "teamRunId", "updatedAt", "workspaceId"})
            glance[key] = task.at(key);
        boost::json::array runs;
        for (const auto& run : task.at("runs").as_array()) {
            boost::json::object seen;
            for (const char* key : {"agent", "id", "model", "needsInput", "status"})
                seen[key] = run.at(key);
            const auto& verification = run.at("verification");
            seen["verification"] = verification.is_null() ? boost::json::value(nullptr)
                                                          : boost::json::object{{"status", verification.at("status")}};
            runs.push_back(std::move(seen));
        }
        glance["runs"] = std::move(runs);
        expected.push_back(std::move(glance));
    }
    ASSERT_EQ(expected[1].at("id"), "tied");
    auto guard = *lock_storage(*database_);
    auto glances = newest_task_glances(*guard, 3);
    ASSERT_TRUE(glances) << glances.error().debug_string();
    auto text = [](const std::optional<std::string>& value) {
        return value ? boost::json::value(*value) : boost::json::value(nullptr);
    };
    boost::json::array seen;
    for (const auto& task : *glances) {
        boost::json::array runs;
        for (const auto& run : task.runs)
            runs.push_back(boost::json::object{{"agent", run.agent},
                                               {"id", run.id},
                                               {"model", text(run.model)},
                                               {"needsInput", run.needs_input},
                                               {"status", run.status},
                                               {"verification", run.verification_status
                                                                    ? boost::json::value(boost::json::object{
                                                                          {"status", *run.verification_status}})
                                                                    : boost::json::value(nullptr)}});
        seen.push_back(boost::json::object{{"id", task.id},
                                           {"prompt", task.prompt},
                                           {"runs", std::move(runs)},
                                           {"status", task.status},
                                           {"teamRunId", text(task.team_run_id)},
                                           {"updatedAt", task.updated_at},
                                           {"workspaceId", task.workspace_id}});
    }
    // Sorted keys take the order out of the comparison: the expected objects get runs last, the
    // others in alphabetical place.
    EXPECT_EQ(to_json_text(seen, JsonKeyOrder::sorted), to_json_text(expected, JsonKeyOrder::sorted));
}

TEST_F(LifecycleText, AGlanceFailsOnAnUnreadableRow)
{
    // All in task-3, the newest, because the glance below asks for one task and would not read an
    // older one.
    const char* writes[] = {
        "UPDATE agent_runs SET status = 'paused' WHERE id = 'task-3-run-0'",
        "UPDATE agent_runs SET agent = 'vim' WHERE id = 'task-3-run-0'",
        "UPDATE tasks SET status = 'Running' WHERE id = 'task-3'",
        "UPDATE foundry_verifications SET status = 'ok' WHERE run_id = 'task-3-run-0'",
    };
    for (const char* write : writes) {
        SCOPED_TRACE(write);
        testing::exec(*database_, write);
        {
            auto guard = *lock_storage(*database_);
            auto glances = newest_task_glances(*guard, 1);
            ASSERT_FALSE(glances);
            EXPECT_EQ(glances.error().kind(), StorageError::Kind::Sqlite);
        }
        testing::exec(*database_, "DELETE FROM tasks");
        fill();
    }
}

// The glance reads the newest tasks' rows and stops: older tasks, however
// many, cost it nothing, so nothing may sort the whole table first.
TEST_F(LifecycleText, AGlanceCostsTheSameBesideAThousandOlderTasks)
{
    auto steps_of_a_glance = [this] {
        auto guard = *lock_storage(*database_);
        int steps = 0;
        // SQLite calls the handler as it steps through a statement's instructions, here with an
        // interval of one, which makes the count a measure of work that does not vary as time
        // does. The handler has to return 0, as another value would interrupt the query.
        sqlite3_progress_handler(
            guard->handle(), 1,
            [](void* counted) {
                ++*static_cast<int*>(counted);
                return 0;
            },
            &steps);
        auto glances = newest_task_glances(*guard, 2);
        // The handler points to a local variable, so it is removed before that goes away.
        sqlite3_progress_handler(guard->handle(), 0, nullptr, nullptr);
        EXPECT_TRUE(glances);
        EXPECT_EQ(glances ? glances->size() : 0u, 2u);
        return steps;
    };
    steps_of_a_glance();  // the statement is prepared and kept
    const int beside_four = steps_of_a_glance();
    // All from 2023 and so older than the fixture's tasks. Number 7 gets 00.007 and number 1000
    // gets 01.000, which keeps the times distinct.
    testing::exec(*database_,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                  "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) "
                  "SELECT 'old-' || i, 'w', 'p', 'completed', printf('2023-01-01T00:00:%02d.%03dZ', i / 1000, i % "
                  "1000), 'u' FROM n");
    // With a handler that was never called, the equality below would hold as 0 and 0.
    EXPECT_GT(beside_four, 0);
    EXPECT_EQ(steps_of_a_glance(), beside_four);
}

TEST_F(LifecycleText, ATextWrittenInsideATransactionIsNotKeptPastItsRollback)
{
    written();
    testing::exec(*database_, "BEGIN");
    testing::exec(*database_, "UPDATE run_output SET text = 'taken back' WHERE id = 'task-0-run-0-o1'");
    // Written with the transaction open, the text holds the uncommitted row; this is the text that
    // must not live on.
    EXPECT_NE(written().find("taken back"), std::string::npos);
    // A rollback fires no triggers, so nothing row by row tells the kept texts that the row went
    // back.
    testing::exec(*database_, "ROLLBACK");
    auto after = written();
    EXPECT_EQ(after.find("taken back"), std::string::npos);
    EXPECT_EQ(after, through_records());
}

TEST_F(LifecycleText, AStreamingRunsRowsAreCopiedAndEveryEditIsStillSeen)
{
    written();
    auto rows = [&] {
        auto guard = *lock_storage(*database_);
        return kept_run_rows(*guard);
    };
    // A run printing on: rows added, the oldest trimmed, as the monitor stores them.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto n = std::to_string(10 + i);
        testing::exec(*database_, "INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, text, "
                                  "payload_json) VALUES ('more-e" +
                                      n + "', 'task-1-run-0', " + n + ", 't', 'assistant-delta', 'step " + n +
                                      "', '{}')");
        testing::exec(*database_, "INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) "
                                  "VALUES ('more-o" +
                                      n + "', 'task-1-run-0', " + n + ", 't', 'stdout', 'out \\\" " + n + "')");
        // Takes sequences 0 to 3 in turn, so with each round's new chunk the run stays at six
        // chunks, while its events grow.
        testing::exec(*database_,
                      "DELETE FROM run_output WHERE run_id = 'task-1-run-0' AND sequence = " + std::to_string(i));
        EXPECT_EQ(written(), through_records());
        EXPECT_EQ(rows(), 1u);
    }
    // These hit rows that earlier texts already contained, where added rows alone would not show a
    // stale copy. The move changes two runs at once, the one that loses the event and the one that
    // gains it.
    const char* edits[] = {
        "UPDATE agent_run_events SET text = 'edited' WHERE id = 'more-e11'",
        "UPDATE run_output SET text = 'edited' WHERE id = 'more-o12'",
        // Gone and back under the same id with another text.
        "DELETE FROM run_output WHERE id = 'more-o13'; INSERT INTO run_output (id, run_id, sequence, occurred_at, "
        "stream, text) VALUES ('more-o13', 'task-1-run-0', 13, 't', 'stdout', 'back')",
        // Moved to another run.
        "UPDATE agent_run_events SET run_id = 'task-0-run-0' WHERE id = 'more-e12'",
    };
    for (const char* edit : edits) {
        SCOPED_TRACE(edit);
        testing::exec(*database_, edit);
        EXPECT_EQ(written(), through_records());
    }
}

TEST_F(LifecycleText, ATriggerDroppedWithItsTableEmptiesTheKeptTexts)
{
    written();
    ASSERT_GT(kept(), 0u);
    // The trigger is in the temp schema, that is, it belongs to this connection. With it gone, an
    // update of run_output has no trigger to mark the run's text as stale.
    testing::exec(*database_, "DROP TRIGGER temp.qm_run_text_run_output_update");
    // A write no trigger saw: the kept texts are not trusted again.
    testing::exec(*database_, "UPDATE run_output SET text = 'unseen' WHERE id = 'task-0-run-0-o1'");
    EXPECT_EQ(written(), through_records());
}

TEST_F(LifecycleText, AWriteThroughAnotherConnectionDropsTheKeptTexts)
{
    written();
    ASSERT_GT(kept(), 0u);
    // This connection's temp triggers do not fire for a write made through another one, so the
    // change has to be noticed by other means.
    auto other = open_connection(temp_.path() / DATABASE_FILE_NAME);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute("UPDATE run_output SET text = 'from elsewhere' WHERE id = 'task-0-run-0-o1'"));
    auto after = written();
    EXPECT_NE(after.find("from elsewhere"), std::string::npos);
    EXPECT_EQ(after, through_records());
}

TEST_F(LifecycleText, ALargeTextLivesOnlyWhileACallerHoldsItOnceNoRunIsUnderWay)
{
    // One run's output beyond what the connection holds on its own; every
    // run has ended.
    const std::string megabyte(1024 * 1024, 'x');
    {
        // The fixture's runs are all running, and a run under way would let the connection hold on
        // to the large text.
        auto guard = *lock_storage(*database_);
        ASSERT_TRUE(guard->execute("UPDATE agent_runs SET status = 'completed'"));
    }
    for (int i = 0; i < 5; ++i) {
        auto guard = *lock_storage(*database_);
        auto chunk = *guard->prepare("INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) "
                                     "VALUES (?, 'task-0-run-0', ?, 't', 'stdout', ?)");
        chunk.bind(1, "large-" + std::to_string(i)).bind(2, 100 + i).bind(3, megabyte);
        ASSERT_TRUE(chunk.step());
    }
    // Plans, copies and keeps under one lock. The last argument is the place where the list starts
    // in the text, 0 here as nothing comes before it.
    auto write = [&] {
        auto guard = *lock_storage(*database_);
        auto plan = plan_task_lifecycle_json(*guard);
        EXPECT_TRUE(plan);
        std::string out;
        plan->append_to(out);
        auto text = std::make_shared<const std::string>(std::move(out));
        auto earlier = keep_task_lifecycle_text(*guard, std::move(*plan), text, 0);
        return text;
    };
    auto expected = through_records();
    auto first = write();
    // A smaller text could be held by the connection itself, and the expiry below would not
    // happen.
    ASSERT_GT(first->size(), HELD_LIFECYCLE_TEXT_BYTES);
    // A caller still sending the first text: the next one reuses its parts.
    EXPECT_EQ(kept(), 8u);
    auto second = write();
    EXPECT_EQ(*second, expected);
    // A weak pointer watches the text without keeping it alive, so its expiry proves that the
    // connection does not own the text either.
    std::weak_ptr<const std::string> watched = second;
    first.reset();
    second.reset();
    EXPECT_TRUE(watched.expired());
    // The kept run texts are parts of the large text and go with it; the next one is written from
    // the rows.
    EXPECT_EQ(kept(), 0u);
    EXPECT_EQ(*write(), expected);

    // A run under way again: its monitor waits for the store lock that a
    // text is written under, so the large text stays for the next one.
    {
        auto guard = *lock_storage(*database_);
        ASSERT_TRUE(guard->execute("UPDATE agent_runs SET status = 'running' WHERE id = 'task-1-run-0'"));
    }
    expected = through_records();
    // The returned pointer is gone at the end of this line, so if the text is still there, the
    // connection holds it.
    std::weak_ptr<const std::string> held = write();
    EXPECT_FALSE(held.expired());
    EXPECT_EQ(kept(), 8u);
    EXPECT_EQ(*write(), expected);
}

TEST_F(LifecycleText, APlanCopiesTheKeptRunsWithoutTheLockAndAWriteMeanwhileIsSeenNextTime)
{
    // Locks twice, for the plan and for the keeping, and copies in between without the lock.
    // meanwhile runs in that gap and may take the lock itself.
    auto plan_and_keep = [&](const std::function<void()>& meanwhile = {}) {
        LifecycleTextPlan plan;
        {
            auto guard = *lock_storage(*database_);
            plan = *plan_task_lifecycle_json(*guard);
        }
        if (meanwhile)
            meanwhile();
        std::string out = "head";
        plan.append_to(out);
        // The plan knows its length beforehand and appends exactly that much; 4 is the length of
        // head.
        EXPECT_EQ(out.size(), 4 + plan.size());
        auto text = std::make_shared<const std::string>(std::move(out));
        {
            auto guard = *lock_storage(*database_);
            // The offset 4 skips head, so the kept run texts are found at their places in the
            // whole text.
            auto earlier = keep_task_lifecycle_text(*guard, std::move(plan), text, 4);
        }
        return text;
    };
    auto expected = through_records();
    auto first = plan_and_keep();
    EXPECT_EQ(first->substr(4), expected);
    EXPECT_EQ(kept(), 8u);
    // Every run kept: the plan writes only the tasks around them.
    {
        auto guard = *lock_storage(*database_);
        auto plan = *plan_task_lifecycle_json(*guard);
        // One insert for each of the eight kept runs, while fresh holds what is written anew.
        EXPECT_EQ(plan.inserts.size(), 8u);
        EXPECT_LT(plan.fresh.size(), expected.size() / 2);
    }
    // A row stored while the text is copied is in the next one, not in it.
    auto second = plan_and_keep([&] {
        auto guard = *lock_storage(*database_);
        auto chunk = *guard->prepare("INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) "
                                     "VALUES ('meanwhile', 'task-2-run-1', 1000, 't', 'stdout', 'late')");
        ASSERT_TRUE(chunk.step());
    });
    // The plan was made before the row was stored, so the text is the earlier one in full.
    EXPECT_EQ(second->substr(4), expected);
    // The run was changed between plan and keeping, so its text must not be kept as current, or
    // the late row would stay out of this one.
    EXPECT_EQ(plan_and_keep()->substr(4), through_records());
    // Shows that the late row does change the list, without which the two checks above would say
    // nothing.
    EXPECT_NE(through_records(), expected);
}

}  // namespace
}  // namespace qm
