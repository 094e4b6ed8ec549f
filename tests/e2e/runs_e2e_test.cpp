// Tasks and agent runs over the bridge: every run command answers with its
// reply and its refusals, and a killed application leaves its runs in states
// that start-up settles.

#include "store_and_output.h"
#include "support/app_process.h"
#include "support/bridge.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ASSERT_TRUE returns from this function only: a failed command marks the test as failed, but the
// caller goes on to its next line. It stands in a void function of its own because a constructor,
// such as that of RunsWorld, cannot hold an ASSERT.
void run(const std::vector<std::string>& command, const fs::path& directory)
{
    ASSERT_TRUE(run_in_directory(command, directory)) << command[0];
}

// A repository with one commit, fake agents on PATH and the environment the
// application is started with.
struct RunsWorld {
    // The application's data directory. It belongs to the world and not to the process, so a
    // second AppProcess on the same world opens the store that the first one left.
    TempDir data;
    TempDir root;
    // Read when an AppProcess is made; a change after that does not reach the running application.
    std::map<std::string, std::string> environment;

    // Builds the directories, the links to the fake agent and the repository before any
    // application starts, since the application gets its PATH and HOME from here.
    RunsWorld()
    {
        auto bin = root / "bin";
        fs::create_directories(bin);
        // All three names lead to the same script. Requests call the third agent "cursor", while
        // its program here is "cursor-agent".
        for (const char* name : {"claude", "codex", "cursor-agent"})
            fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "runs" / "fake-run-agent", bin / name);
        auto repo = root / "repo";
        fs::create_directories(repo);
        // The folder of fakes comes first in PATH, so they win over agents installed on the
        // machine. HOME and the two git settings keep the user's own configuration out of the
        // application's git calls.
        environment = {{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                       {"HOME", (root / "home").string()},
                       {"FAKE_RUN_MODE", "ask"},
                       {"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_NOSYSTEM", "1"}};
        run({"git", "init", "-q", "-b", "main"}, repo);
        // The map above is not passed to this command, so the author is given with -c. The empty
        // commit gives main a HEAD; without one the branch would be unborn, with nothing for a
        // run's worktree to check out.
        run({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty", "-m",
             "first"},
            repo);
    }

    fs::path repo() const { return root / "repo"; }
};

// The runs of the newest task in a reply.
boost::json::array runs_of(const boost::json::value& reply) { return reply.at("tasks").at(0).at("runs").as_array(); }

// These helpers return copies, which outlive the reply they came from. A missing key or a value of
// another kind throws, which GoogleTest reports as a failure of the test.
std::string id_of(const boost::json::value& run) { return std::string(run.at("id").as_string()); }
std::string status_of(const boost::json::value& run) { return std::string(run.at("status").as_string()); }
// The id is pasted in unescaped, so it must hold no quote or backslash. For example, abc gives
// {"runId":"abc"}.
std::string run_request(const std::string& id) { return R"({"runId":")" + id + R"("})"; }

// Takes one task with three runs through its states, and the order of the calls matters. The
// claude run takes attention and a message, codex is hibernated and resumed, and cursor stays
// untouched until the cancel so that the refusals for a running run can be seen on it.
TEST(RunsOverTheBridge, EveryRunCommandAnswersWithItsReplyAndItsRefusals)
{
    RunsWorld world;
    AppProcess app(world.data.path(), world.environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto workspace = bridge.create_workspace(world.repo(), "Runs");

    // The two-character prompt is what is refused: the same agent is accepted in the next call. No
    // task may come of it, as the last removal expects an empty list.
    EXPECT_EQ(bridge.refused("phase_seven_create_task",
                             R"({"workspaceId":")" + workspace + R"(","prompt":"ab","agents":["claude"]})"),
              "INVALID_ARGUMENT");
    auto created = bridge.ok("phase_seven_create_task",
                             R"({"workspaceId":")" + workspace +
                                 R"(","prompt":"Fix it","agents":["claude","codex","cursor"]})");
    auto runs = runs_of(created);
    ASSERT_EQ(runs.size(), 3u);
    // The runs come in the order of the request's agents, and every later index relies on that: 0
    // is claude, 1 is codex, 2 is cursor.
    const auto claude = id_of(runs[0]), codex = id_of(runs[1]), cursor = id_of(runs[2]);
    const auto task = std::string(created.at("tasks").at(0).at("id").as_string());
    for (const auto& run : runs)
        EXPECT_EQ(status_of(run), "running");

    EXPECT_TRUE(bridge.ok("phase_seven_refresh_agents", "{}").is_object());
    // The request must be an object; an array is refused even though the command needs no fields.
    EXPECT_EQ(bridge.refused("phase_seven_refresh_agents", "[]"), "INVALID_ARGUMENT");
    bridge.ok("phase_seven_update_agent_run_attention", R"({"runIds":[")" + claude + R"("],"unread":true})");
    EXPECT_EQ(bridge.refused("phase_seven_update_agent_run_attention", R"({"runIds":["x"],"unread":true})"),
              "INVALID_ARGUMENT");

    bridge.ok("phase_seven_reply_agent_run", R"({"runId":")" + claude + R"(","message":"hello"})");
    // A screenshot record with a key of its own is refused before the body.
    EXPECT_NE(bridge
                  .refused("phase_seven_reply_agent_run",
                           R"({"runId":")" + claude + R"(","message":"x","browserContext":{"other":1}})")
                  .find("unknown field"),
              std::string::npos);
    // Codex is still running, and a retry needs a run that has ended. The same command succeeds
    // for cursor once the task is cancelled.
    EXPECT_EQ(bridge.refused("phase_seven_retry_agent_run", R"({"runId":")" + codex + R"(","prompt":"Again"})"),
              "INVALID_STATE");

    // Each of the two commands is sent twice: the first call changes the state and the second
    // finds it already changed. The resume brings the same run back to running, at the same index,
    // and adds no new one.
    bridge.ok("phase_seven_hibernate_agent_run", run_request(codex));
    EXPECT_EQ(bridge.refused("phase_seven_hibernate_agent_run", run_request(codex)), "INVALID_STATE");
    auto resumed = bridge.ok("phase_seven_resume_agent_run", run_request(codex));
    EXPECT_EQ(status_of(runs_of(resumed)[1]), "running");
    EXPECT_EQ(bridge.refused("phase_seven_resume_agent_run", run_request(codex)), "INVALID_STATE");

    // A running run can be neither cleaned up nor removed. After the cancellations below, clean-up
    // is accepted for this run and removal for codex.
    EXPECT_EQ(bridge.refused("phase_seven_cleanup_agent_run", run_request(cursor)), "INVALID_STATE");
    EXPECT_EQ(bridge.refused("phase_seven_remove_agent_run", run_request(cursor)), "INVALID_STATE");
    auto cancelled = bridge.ok("phase_seven_cancel_task", R"({"taskId":")" + task + R"("})");
    EXPECT_EQ(std::string(cancelled.at("tasks").at(0).at("status").as_string()), "cancelled");
    // An id that never named a task is an invalid argument here, while the id of a task that did
    // exist and was removed answers NOT_FOUND at the end of the test.
    EXPECT_EQ(bridge.refused("phase_seven_cancel_task", R"({"taskId":"nope"})"), "INVALID_ARGUMENT");

    // A retry adds a run and keeps the old one: 3 + 1 = 4.
    auto retried = bridge.ok("phase_seven_retry_agent_run", R"({"runId":")" + cursor + R"(","prompt":"Again"})");
    EXPECT_EQ(runs_of(retried).size(), 4u);
    // The retry has put a new run into the cancelled task, so the task is cancelled again before
    // its runs are cleaned up and removed.
    bridge.ok("phase_seven_cancel_task", R"({"taskId":")" + task + R"("})");
    bridge.ok("phase_seven_cleanup_agent_run", run_request(cursor));
    bridge.ok("phase_seven_remove_agent_run", run_request(codex));
    // Three runs are still in the task here, those of claude and cursor and the retried one;
    // removing the task does not need them removed one by one.
    auto removed = bridge.ok("phase_seven_remove_task", R"({"taskId":")" + task + R"("})");
    EXPECT_TRUE(removed.at("tasks").as_array().empty());
    EXPECT_EQ(bridge.refused("phase_seven_remove_task", R"({"taskId":")" + task + R"("})"), "NOT_FOUND");

    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    // An empty optional never equals 0, so a wait that ends without an exit status fails here just
    // as a non-zero status does.
    EXPECT_EQ(app.wait_exit(30s), 0);
}

// A call as the application's page makes it: in the page's form of the
// document when `page`.
HttpResponse page_call(AppProcess& app, const std::string& command, const std::string& body, bool page,
                       const std::string& window = "main")
{
    std::map<std::string, std::string> headers{{"Authorization", "Bearer " + app.token()},
                                               {"X-Quillmarrow-Window", window}};
    // Only this header tells the two forms apart. Without it the same command answers with the
    // whole document, rows included.
    if (page)
        headers.emplace("X-Quillmarrow-Document", "page");
    // The command goes into the path as it stands, so a name with reserved characters must come
    // already percent-encoded.
    return http_request(app.port(), "POST", "/ipc/" + command, headers, body);
}

// Puts a finished run with known rows into the store, compares the two forms of the document for
// several commands, then reads the rows page by page and checks that the pages match the whole
// form.
TEST(RunsOverTheBridge, ThePageReadsRunsWithoutTheirRowsAndTheRowsOfARunInPages)
{
    RunsWorld world;
    AppProcess app(world.data.path(), world.environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto workspace = bridge.create_workspace(world.repo(), "Rows");
    // The workspace is created over the bridge first because the task's row needs its id. The rows
    // are written while the application runs, and the commands below must show them.
    sql(world.data.path(), "INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES "
                           "('task','" +
                               workspace + "','p','completed','2026-01-01T00:00:00.000Z','u')");
    sql(world.data.path(),
        "INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('run','task','claude','completed')");
    // The recursive query counts from 1: each i below 250 adds i + 1, so it ends at 250, giving
    // ids o1 to o250 with sequences 1 to 250. That is more than the 200 rows one reply carries, so
    // a second read is needed.
    sql(world.data.path(),
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) INSERT INTO run_output "
        "(id,run_id,sequence,occurred_at,stream,text) SELECT 'o' || i, 'run', i, 't', 'stdout', 'line ' || i FROM n");
    sql(world.data.path(), "INSERT INTO agent_run_events (id,run_id,sequence,occurred_at,kind,text,payload_json) "
                           "VALUES ('e1','run',1,'t','assistant-delta','hi','{\"a\":1}'),"
                           "('e2','run',2,'t','assistant-delta','there','{}')");

    // Commands that answer with the snapshot's text, with its value, and
    // through the agent commands' reply; each runs away from the thread
    // that took the call.
    const std::pair<std::string, std::string> calls[] = {
        {"phase_five_snapshot", R"({"request":{}})"},
        {"phase_five_rename_workspace", R"({"request":{"workspaceId":")" + workspace + R"(","name":"Rows"}})"},
        {"phase_five_activate_workspace", R"({"request":{"workspaceId":")" + workspace + R"("}})"},
        {"phase_seven_refresh_agents", R"({"request":{}})"},
    };
    // Keeps the whole form from the last command of the loop, to compare the paged rows with.
    boost::json::object whole_run;
    // Each command is sent twice, first as the page and then without its header. The rename gives
    // the name that the workspace already has, so the repeated calls change nothing that is
    // compared.
    for (const auto& [command, body] : calls) {
        auto page = page_call(app, command, body, true);
        ASSERT_EQ(page.status, 200) << command << page.body;
        auto run = runs_of(boost::json::parse(page.body)).at(0).as_object();
        EXPECT_EQ(run.at("output").as_array().size(), 0u) << command;
        EXPECT_FALSE(run.contains("events")) << command;
        // Comparing the serialized text fixes the order of the keys as well as the values. Counts
        // and last sequences are equal because both sequences start at 1 without gaps.
        EXPECT_EQ(boost::json::serialize(run.at("storedRows")),
                  R"({"eventCount":2,"lastEventSequence":2,"lastOutputSequence":250,"outputCount":250})")
            << command;

        auto whole = page_call(app, command, body, false);
        ASSERT_EQ(whole.status, 200) << command;
        whole_run = runs_of(boost::json::parse(whole.body)).at(0).as_object();
        EXPECT_EQ(whole_run.at("output").as_array().size(), 250u) << command;
        EXPECT_EQ(whole_run.at("events").as_array().size(), 2u) << command;
        EXPECT_FALSE(whole_run.contains("storedRows")) << command;
        // The page's form must be smaller by more than 40 bytes for each of the 250 rows, 10,000
        // bytes in all, so rows sent under some other key would be noticed.
        EXPECT_LT(page.body.size() + 250 * 40, whole.body.size()) << command;
    }

    // Percent-encoded for the request path: %3A is a colon and %7C a vertical bar.
    const std::string rows = "plugin%3Adocument%7Crun_rows";
    auto read_rows = [&](const std::string& body) { return page_call(app, rows, body, false); };
    // The two numbers are the last sequences the reader already has, and the reply starts after
    // them. Sequences begin at 1, so 0 asks for everything from the start.
    auto first = read_rows(R"({"runId":"run","outputAfter":0,"eventsAfter":0})");
    ASSERT_EQ(first.status, 200) << first.body;
    auto page = boost::json::parse(first.body).as_object();
    EXPECT_EQ(page.at("runId"), "run");
    // 250 stored rows less the 200 in this reply leave 50, so there is more to read.
    EXPECT_EQ(page.at("more"), true);
    ASSERT_EQ(page.at("output").as_array().size(), 200u);
    EXPECT_EQ(page.at("events").as_array().size(), 2u);
    // The same rows as the whole form writes them.
    EXPECT_EQ(page.at("output").as_array()[0], whole_run.at("output").as_array()[0]);
    // Both events fit into the first reply, so the lists can be compared entire; of the output,
    // which is cut at 200, only the first row is.
    EXPECT_EQ(page.at("events"), whole_run.at("events"));
    EXPECT_EQ(page.at("storedRows").at("outputCount"), 250);
    // Continues from the last sequences of the first reply, 200 and 2. That leaves output 201 to
    // 250, which is 50 rows, and no events.
    auto second = read_rows(R"({"runId":"run","outputAfter":200,"eventsAfter":2})");
    ASSERT_EQ(second.status, 200);
    page = boost::json::parse(second.body).as_object();
    EXPECT_EQ(page.at("more"), false);
    ASSERT_EQ(page.at("output").as_array().size(), 50u);
    EXPECT_EQ(page.at("output").as_array()[0].at("sequence"), 201);
    EXPECT_TRUE(page.at("events").as_array().empty());

    struct Refusal {
        std::string body;
        std::string window;
        // A part of the expected body, not the whole: a code for some refusals, a field's name or
        // a piece of the message for others.
        std::string answer;
    };
    // Most entries spoil one thing in a request that was accepted above: an unknown run, a
    // missing, negative or wrongly typed number, a run id that is a number or empty. Then comes a
    // body that is no object, and last an entirely valid body sent from another window.
    const Refusal refusals[] = {
        {R"({"runId":"gone","outputAfter":0,"eventsAfter":0})", "main", "NOT_FOUND"},
        {R"({"runId":"run","eventsAfter":0})", "main", "outputAfter"},
        {R"({"runId":"run","outputAfter":-1,"eventsAfter":0})", "main", "outputAfter"},
        {R"({"runId":"run","outputAfter":0,"eventsAfter":"1"})", "main", "expected i64 at field `eventsAfter`"},
        {R"({"runId":7,"outputAfter":0,"eventsAfter":0})", "main", "expected a string at field `runId`"},
        {R"({"runId":"","outputAfter":0,"eventsAfter":0})", "main", "runId"},
        {R"([1])", "main", "INVALID_REQUEST"},
        {R"({"runId":"run","outputAfter":0,"eventsAfter":0})", "dictation", "not allowed"},
    };
    for (const auto& refusal : refusals) {
        auto answer = page_call(app, rows, refusal.body, false, refusal.window);
        // Every refusal has status 400, that of an unknown run too, so only the body tells them
        // apart.
        EXPECT_EQ(answer.status, 400) << refusal.body;
        EXPECT_NE(answer.body.find(refusal.answer), std::string::npos) << refusal.body << " " << answer.body;
    }

    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
}

// Rows of the store, read with SQLite itself after the application ended.
std::vector<std::vector<std::string>> rows(const fs::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and it has to be closed as well;
        // closing a null one does nothing.
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* statement = nullptr;
    // A statement that cannot be prepared leaves the pointer null, which skips the loop, and
    // finalizing null does nothing. The caller then gets no rows, as it does when the file cannot
    // be opened.
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            // The text belongs to SQLite and lasts only until the next step, so it is copied.
            // Numbers arrive as text and a null as the word NULL: a row with no pid and unread 1
            // reads {"NULL", "1"}.
            auto text = sqlite3_column_text(statement, i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

// A task "Keep working" for `agents` (a JSON array) in a new workspace of
// the world's repository; the reply.
boost::json::value task_kept_working(Bridge& bridge, const RunsWorld& world, const std::string& agents)
{
    auto workspace = bridge.create_workspace(world.repo(), "Runs");
    // The agents go in without quotes because they are JSON already: ["claude"] becomes
    // "agents":["claude"].
    return bridge.ok("phase_seven_create_task",
                     R"({"workspaceId":")" + workspace + R"(","prompt":"Keep working","agents":)" + agents + "}");
}

// Two applications run one after the other on the same data directory. The first is killed with
// two runs running and one hibernated, so the second knows only what was stored by then.
TEST(RunsOverTheBridge, AKilledApplicationLeavesRunsThatStartUpSettles)
{
    RunsWorld world;
    // Outlives the first application's block, because the second one removes the task by this id.
    std::string task;
    {
        AppProcess app(world.data.path(), world.environment);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);
        auto created = task_kept_working(bridge, world, R"(["claude","codex","cursor"])");
        ASSERT_EQ(runs_of(created).size(), 3u);
        task = std::string(created.at("tasks").at(0).at("id").as_string());
        // Index 2 is the cursor run.
        bridge.ok("phase_seven_hibernate_agent_run", run_request(id_of(runs_of(created)[2])));
        // SIGKILL cannot be caught, so the application stores nothing on its way out. The wait
        // lets the process end before another opens the same store; its result is not checked,
        // since this is no orderly exit.
        ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
        app.wait_exit(30s);
    }

    AppProcess app(world.data.path(), world.environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    auto snapshot = bridge.ok("phase_seven_refresh_agents", "{}");
    ASSERT_EQ(snapshot.at("tasks").as_array().size(), 1u);
    // A reference into the snapshot, which therefore has to stay alive and unchanged while the
    // runs are read.
    const auto& stored = snapshot.at("tasks").at(0);
    EXPECT_EQ(std::string(stored.at("prompt").as_string()), "Keep working");
    // Two failed runs and a hibernated one make a hibernated task; in the next test, where every
    // run failed, the task is failed.
    EXPECT_EQ(std::string(stored.at("status").as_string()), "hibernated");
    const auto& runs = stored.at("runs").as_array();
    ASSERT_EQ(runs.size(), 3u);
    // The runs that were running have failed, without a process id and marked unread. They keep
    // their worktree path, and the first of them is continued below with a message.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(status_of(runs[i]), "failed") << i;
        EXPECT_TRUE(runs[i].at("pid").is_null());
        EXPECT_TRUE(runs[i].at("unread").as_bool());
        EXPECT_FALSE(std::string(runs[i].at("worktreePath").as_string()).empty());
    }
    EXPECT_EQ(status_of(runs[2]), "hibernated");
    // Every state the restart leaves can still be continued or cleaned up.
    bridge.ok("phase_seven_resume_agent_run", run_request(id_of(runs[2])));
    bridge.ok("phase_seven_reply_agent_run", R"({"runId":")" + id_of(runs[0]) + R"(","message":"go on"})");
    // Accepted without a cancel before it, although two of the runs have just been set going
    // again.
    bridge.ok("phase_seven_remove_task", R"({"taskId":")" + task + R"("})");
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
    // Removing the task took its three runs out of the store too. The table is read after the
    // application has ended.
    EXPECT_TRUE(rows(world.data.path() / "quillmarrow.sqlite", "SELECT id FROM agent_runs").empty());
}

// A quit stores the end of every run it cut off before the process ends,
// in the words of the start after a crash: nothing stays running in the
// store until the next start.
TEST(RunsOverTheBridge, AQuitStoresTheEndOfTheRunsItCutOff)
{
    // The world stands outside the block, so the data directory is still there when the store is
    // read after the application has gone.
    RunsWorld world;
    {
        AppProcess app(world.data.path(), world.environment);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);
        ASSERT_EQ(runs_of(task_kept_working(bridge, world, R"(["claude","codex"])")).size(), 2u);
        EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
        EXPECT_EQ(app.wait_exit(30s), 0);
    }
    const auto store = world.data.path() / "quillmarrow.sqlite";
    // The query gives no order, which does no harm here because both expected rows are the same.
    EXPECT_EQ(rows(store, "SELECT status, pid, unread FROM agent_runs"),
              (std::vector<std::vector<std::string>>{{"failed", "NULL", "1"}, {"failed", "NULL", "1"}}));
    // The inner query finds the highest sequence within the same run, so this yields the last
    // event of each run.
    EXPECT_EQ(rows(store, "SELECT text FROM agent_run_events e WHERE sequence = (SELECT MAX(sequence) FROM "
                          "agent_run_events WHERE run_id = e.run_id)"),
              (std::vector<std::vector<std::string>>{{"The application stopped before this run completed."},
                                                     {"The application stopped before this run completed."}}));
    EXPECT_EQ(rows(store, "SELECT status FROM tasks"), (std::vector<std::vector<std::string>>{{"failed"}}));
}

// A copy of the executable, in a folder of its own with `mode`, for the
// application to start from; agents record their arguments under
// <root>/records.
fs::path install_a_copy(RunsWorld& world, mode_t mode = 0755)
{
    // Changes the world's environment, so this must be called before the application is started
    // with it.
    world.environment["FAKE_RUN_RECORD_DIR"] = (world.root / "records").string();
    const auto installed = world.root / "installed" / "quillmarrow";
    fs::create_directories(installed.parent_path());
    fs::copy_file(AppProcess::executable(), installed);
    // chmod sets the mode exactly, whatever the umask, including the sticky bit of 01777. It is an
    // EXPECT because a function that returns a value cannot use ASSERT.
    EXPECT_EQ(::chmod(installed.parent_path().c_str(), mode), 0);
    return installed;
}

// A package upgrade renames the new executable over the running one, which
// the kernel then names "PATH (deleted)": nothing can start that. A run
// started afterwards still offers its agent a tool server it can start.
TEST(RunsOverTheBridge, ARunStartedAfterAnUpgradeReplacedTheExecutableGetsAToolServerThatStarts)
{
    RunsWorld world;
    const auto records = world.root / "records";
    const auto installed = install_a_copy(world);
    LaunchOptions launch;
    launch.executable = installed;
    AppProcess app(world.data.path(), world.environment, {}, launch);
    ASSERT_TRUE(app.started());

    // The new file is written beside the old one and then renamed over it. The running process
    // keeps the old file, now without a name; writing into an executable while it runs would be
    // refused by the kernel.
    const auto upgraded = installed.parent_path() / "quillmarrow.dpkg-new";
    fs::copy_file(AppProcess::executable(), upgraded);
    fs::rename(upgraded, installed);
    // Proves that the situation under test has come about before a run is started in it.
    ASSERT_TRUE(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe").string().ends_with(" (deleted)"));

    Bridge bridge(app);
    auto created = task_kept_working(bridge, world, R"(["claude"])");
    ASSERT_EQ(runs_of(created).size(), 1u);
    // The fake agent records its arguments in a folder named after the run.
    const auto arguments_file = records / id_of(runs_of(created)[0]) / "args";
    ASSERT_TRUE(wait_until([&] { return fs::exists(arguments_file); }, 90s));
    std::vector<std::string> arguments;
    {
        std::ifstream stream(arguments_file, std::ios::binary);
        // The arguments are separated by null characters, so one that contains spaces or line
        // breaks, as JSON may, stays in one piece.
        for (std::string argument; std::getline(stream, argument, '\0');)
            arguments.push_back(argument);
    }
    auto config = std::find(arguments.begin(), arguments.end(), "--mcp-config");
    // Checked in this order because config + 1 may be formed only when the option was found, and
    // read only when something follows it.
    ASSERT_NE(config, arguments.end());
    ASSERT_NE(config + 1, arguments.end());
    const auto servers = boost::json::parse(*(config + 1)).at("mcpServers").as_object();
    // With no servers the loop below would check nothing and pass.
    ASSERT_FALSE(servers.empty());
    for (const auto& [name, server] : servers) {
        // The command must be the path the application was started from, without the " (deleted)"
        // ending. The upgraded copy now lies there and can be executed.
        EXPECT_EQ(std::string(server.at("command").as_string()), installed.string()) << name;
        EXPECT_EQ(::access(installed.c_str(), X_OK), 0);
    }
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
}

// What is at the started path once the file is gone may not be the
// application's: another account's script, or a file in a folder that every
// account can write into. A run started then is offered no tool server from
// it: as when the file is gone, the run does not start (an agent run always
// carries the browser tool server), nothing at the path runs as the user,
// and the run's output says why.
TEST(RunsOverTheBridge, ARunAfterTheExecutableWasReplacedByAnotherAccountIsOfferedNothingFromItAndSaysWhy)
{
    struct Case {
        const char* what;
        mode_t folder_mode;
        uid_t planted_owner;
    };
    // Each case has one thing wrong: in the first the owner is another account while the folder is
    // private, in the second the owner is root, who runs the test, while anyone can write to the
    // folder.
    const Case cases[] = {
        {"another account's script in a private folder", 0755, 65534},
        {"the user's file in a folder open to every account", 01777, 0},
    };
    // Only root can give the planted file to another account.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another account's file";
    for (const auto& c : cases) {
        RunsWorld world;
        const auto records = world.root / "records";
        const auto installed = install_a_copy(world, c.folder_mode);
        LaunchOptions launch;
        launch.executable = installed;
        AppProcess app(world.data.path(), world.environment, {}, launch);
        ASSERT_TRUE(app.started()) << c.what;

        // Removing the file first makes the planted one a new file; the running executable itself
        // could not be opened for writing.
        fs::remove(installed);
        const auto planted_ran = world.root / "planted-ran";
        // The script leaves a file behind if anything runs it, which is checked at the end of the
        // case.
        std::ofstream(installed) << "#!/bin/sh\ntouch '" << planted_ran.string() << "'\n";
        // The script is made executable so that a missing permission cannot be the reason why it
        // does not run.
        ASSERT_EQ(::chmod(installed.c_str(), 0755), 0);
        ASSERT_EQ(::chown(installed.c_str(), c.planted_owner, c.planted_owner), 0);

        Bridge bridge(app);
        auto workspace = bridge.create_workspace(world.repo(), "Runs");
        EXPECT_EQ(bridge.refused("phase_seven_create_task", R"({"workspaceId":")" + workspace +
                                                                R"(","prompt":"Keep working","agents":["claude"]})"),
                  "INVALID_ARGUMENT")
            << c.what;
        // The doubled quotes are single ones inside the SQL text, and the percent sign lets the
        // message go on. Exactly one row is expected, so the reason is written once although the
        // request was refused.
        EXPECT_EQ(sql(world.data.path(), "SELECT text FROM run_output WHERE text LIKE 'No tool server can be offered "
                                         "to this run''s agent: the application''s program file is gone%'")
                      .size(),
                  1u)
            << c.what;
        // This folder is named in the environment but not created by the test, so it exists only
        // if a fake agent has recorded something.
        EXPECT_FALSE(fs::exists(records)) << c.what << ": an agent started";
        EXPECT_FALSE(fs::exists(planted_ran)) << c.what;
        EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
        EXPECT_EQ(app.wait_exit(30s), 0);
    }
}

TEST(RunsOverTheBridge, AConfigurationFileOfTheRepositoryIsTheSameAfterAKilledRun)
{
    RunsWorld world;
    const std::string mine = "{\"mcpServers\": {\"mine\": {\"command\": \"my-server\"}}}\n";
    // The file has to be committed, not just written, because the run works in a worktree, which
    // is checked out from a commit.
    write_file(world.repo() / ".cursor" / "mcp.json", mine);
    run({"git", "add", "."}, world.repo());
    run({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "tools"},
        world.repo());
    // Needed after the first application has gone, to look at the same file before and after the
    // restart.
    fs::path worktree;
    {
        AppProcess app(world.data.path(), world.environment);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);
        auto workspace = bridge.create_workspace(world.repo(), "Runs");
        auto created = bridge.ok("phase_seven_create_task", R"({"workspaceId":")" + workspace +
                                                                R"(","prompt":"Keep working","agents":["cursor"]})");
        ASSERT_EQ(runs_of(created).size(), 1u);
        worktree = std::string(runs_of(created)[0].at("worktreePath").as_string());
        // While the agent runs, the file offers the browser tool server too.
        auto during = read_file(worktree / ".cursor" / "mcp.json");
        // Both names must be there: the application adds its server and keeps the one from the
        // repository.
        EXPECT_NE(during.find("quillmarrow_browser"), std::string::npos);
        EXPECT_NE(during.find("my-server"), std::string::npos);
        ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
        app.wait_exit(30s);
    }
    // The kill left the changed file behind. Without this check the comparison after the restart
    // could pass with nothing having been restored.
    EXPECT_NE(read_file(worktree / ".cursor" / "mcp.json"), mine);

    AppProcess app(world.data.path(), world.environment);
    ASSERT_TRUE(app.started());
    // Read without waiting, so the file has to be back by the time the application counts as
    // started. The comparison is of the whole text, spacing and final line break included.
    EXPECT_EQ(read_file(worktree / ".cursor" / "mcp.json"), mine);
    // Nothing is left to restore on a later start. is_empty throws when the folder does not exist,
    // so it has to be there and be empty.
    EXPECT_TRUE(fs::is_empty(world.data / "config-restore"));
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
}

}  // namespace
}  // namespace qm::testing
