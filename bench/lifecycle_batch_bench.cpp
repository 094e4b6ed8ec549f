// The task lifecycle batch on a store filled to its caps (500 tasks, two runs
// each, every run with 300 output chunks, 500 events and a verification with
// three checks), timed next to the sqlite3 command-line shell running the
// very same statements, with their bound values written in, on the same file.

#include "run_records/lifecycle_batch.h"
#include "storage/database.h"
#include "storage/store.h"

#include "sqlite_shell.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Three of the sizes come from the batch's own limits, so the store stays filled to its caps if
// these change.
constexpr int TASKS = qm::LIFECYCLE_TASK_LIMIT;
constexpr int RUNS_PER_TASK = 2;
constexpr int CHUNKS_PER_RUN = qm::LIFECYCLE_OUTPUT_PER_RUN;
constexpr int EVENTS_PER_RUN = qm::LIFECYCLE_EVENTS_PER_RUN;
constexpr int CHECKS_PER_RUN = 3;

using qm::bench::insert;
using qm::bench::must;

// Expects an empty store, because the ids are fixed. Rows go in from parent to child: workspace,
// task, run, then what belongs to the run. One transaction spans them, as hundreds of thousands of
// separate commits would make the set-up far slower.
void fill(qm::Connection& connection)
{
    must(connection.execute("BEGIN"), "begin");
    must(connection.execute("INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) "
                            "VALUES ('w', '/w', 'w', 'main', 'c', '2024-01-01T00:00:00.000Z')"),
         "workspace");
    // This and the five statements below are prepared once and bound anew for each row, so SQLite
    // doesn't parse the same text again for every insert.
    auto task = must(connection.prepare("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) "
                                        "VALUES (?, 'w', 'Fix the failing build and add a test', 'completed', ?, ?)"),
                     "task");
    auto run = must(connection.prepare("INSERT INTO agent_runs (id, task_id, agent, status, branch_name, "
                                       "worktree_path, base_commit, model, unread, pid, exit_code, started_at, "
                                       "finished_at) VALUES (?, ?, 'claude', 'completed', 'quillmarrow/run', "
                                       "'/tmp/worktree', 'abc123', 'sonnet', 1, 4242, 0, ?, ?)"),
                    "run");
    auto chunk = must(connection.prepare("INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) "
                                         "VALUES (?, ?, ?, '2024-01-01T00:00:00.000Z', 'stdout', "
                                         "'compiling crate 42 of 97 ... done in 0.8s')"),
                      "chunk");
    auto event = must(connection.prepare("INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, "
                                         "item_id, turn_id, role, text, payload_json) VALUES (?, ?, ?, "
                                         "'2024-01-01T00:00:00.000Z', 'tool-result', 'item', 'turn', 'assistant', "
                                         "'The tests pass now.', '{\"tool\":\"bash\",\"exitCode\":0}')"),
                      "event");
    auto verification = must(connection.prepare("INSERT INTO foundry_verifications (run_id, status, fingerprint, "
                                                "started_at, finished_at) VALUES (?, 'passed', 'fp', 's', 'f')"),
                             "verification");
    auto check = must(connection.prepare("INSERT INTO foundry_check_results (run_id, check_id, label, command, "
                                         "required, status, exit_code, duration_ms, output) VALUES (?, ?, 'Check', "
                                         "'make check', 1, 'passed', 0, 1200, 'ok')"),
                      "check");
    for (int t = 0; t < TASKS; ++t) {
        char created[32];
        // Gives each task its own second: t = 135 becomes 00:02:15. The zero padding makes the
        // text sort in the order of time, which holds while t stays below 3,600.
        std::snprintf(created, sizeof created, "2024-01-01T00:%02d:%02d.000Z", t / 60, t % 60);
        auto task_id = "task-" + std::to_string(t);
        task.bind(1, task_id).bind(2, created).bind(3, created);
        insert(task, "task row");
        for (int r = 0; r < RUNS_PER_TASK; ++r) {
            // Ids are built from the parent's id and so stay unique across the store: task-7-run-1
            // has the chunks task-7-run-1-o0, -o1 and so on, and its events use -e.
            auto run_id = task_id + "-run-" + std::to_string(r);
            // Both runs of a task get the task's own time as start and finish, so their times are
            // equal.
            run.bind(1, run_id).bind(2, task_id).bind(3, created).bind(4, created);
            insert(run, "run row");
            for (int i = 0; i < CHUNKS_PER_RUN; ++i) {
                chunk.bind(1, run_id + "-o" + std::to_string(i)).bind(2, run_id).bind(3, i);
                insert(chunk, "chunk row");
            }
            for (int i = 0; i < EVENTS_PER_RUN; ++i) {
                event.bind(1, run_id + "-e" + std::to_string(i)).bind(2, run_id).bind(3, i);
                insert(event, "event row");
            }
            verification.bind(1, run_id);
            insert(verification, "verification row");
            for (int i = 0; i < CHECKS_PER_RUN; ++i) {
                // check-0 to check-2 come back in every run; only together with the run id do they
                // name one row.
                check.bind(1, run_id).bind(2, "check-" + std::to_string(i));
                insert(check, "check row");
            }
        }
    }
    // Other connections to the file, such as the sqlite3 shell's, see the rows only after this
    // commit.
    must(connection.execute("COMMIT"), "commit");
}

// Owns the folder, the filled store and the two SQL scripts beside it. The construction order
// matters: the store is opened, then filled, and only then is the batch run once to record its
// statements.
class Fixture {
public:
    Fixture()
    {
        std::string pattern = (fs::temp_directory_path() / "qm-lifecycle-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        database_ = must(qm::open_store(root_), "open").database;
        // The lock is a temporary that lasts until the end of this statement. It covers the whole
        // fill and is released before write_script() takes its own.
        fill(*must(qm::lock_storage(*database_), "lock"));
        write_script();
    }
    ~Fixture()
    {
        // Lets go of the database before its folder is deleted.
        database_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    qm::Database& database() { return *database_; }
    fs::path file() const { return root_ / qm::DATABASE_FILE_NAME; }
    fs::path script() const { return root_ / "batch.sql"; }
    // Holds a single SELECT that reads no table, so a shell running it spends nearly all its time
    // on starting up.
    fs::path startup_script() const { return root_ / "startup.sql"; }
    std::size_t statements() const { return statements_; }

private:
    // Runs the batch once with a trace on the store's connection and keeps
    // every statement it ran, its bound values written in.
    void write_script()
    {
        // Only the raw handle is kept; the lock ends with this statement and is not held while the
        // batch below uses the same database.
        sqlite3* handle = must(qm::lock_storage(*database_), "lock")->handle();
        // Returns how many statements the batch ran, which the benchmark reports as a counter. The
        // store must be full by now, so that the recorded values are those of the batch being
        // timed.
        statements_ = qm::bench::capture_statements(handle, script(),
                                                    [&] { must(qm::load_task_lifecycle_batch(*database_), "batch"); });
        std::ofstream(startup_script()) << "SELECT 1;\n";
    }

    fs::path root_;
    std::shared_ptr<qm::Database> database_;
    std::size_t statements_ = 0;
};

// Builds the store on the first call and keeps it until exit. Taking the function's address, as
// the registration below does, doesn't build it.
Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

void BM_LoadTaskLifecycleBatch(benchmark::State& state)
{
    // Fetched before the loop, so that filling the store is never timed.
    auto& bench = fixture();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto tasks = qm::load_task_lifecycle_batch(bench.database());
        // On an error there is no task list to read, so the loop is left before the counting
        // below.
        if (!tasks) {
            state.SkipWithError(tasks.error().debug_string().c_str());
            break;
        }
        // Assigned, not added, so the counter shows the rows of one batch and not the sum over the
        // ten iterations.
        rows = tasks->size();
        // A full run counts 1 + 300 + 500 + 1 + 3 = 805: itself, its output, its events, its
        // verification and the checks. With 1,000 runs and 500 tasks that makes 805,500 rows.
        // Missing events or a missing verification count as 0.
        for (const auto& task : *tasks)
            for (const auto& run : task.runs)
                rows += 1 + run.output.size() + (run.events ? run.events->size() : 0) +
                        (run.verification ? 1 + run.verification->checks.size() : 0);
        benchmark::DoNotOptimize(tasks);
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["statements"] = static_cast<double>(bench.statements());
}

// Wall-clock time also includes waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_LoadTaskLifecycleBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
// A namespace-scope constant is initialised before main, so the call registers the shell
// benchmarks in time for BENCHMARK_MAIN to run them.
const bool shell_benchmarks = qm::bench::register_sqlite_shell_benchmarks(&fixture);

}  // namespace

BENCHMARK_MAIN();
