// The agents snapshot reply that every task and run command answers with, on
// a store of 100 tasks with three runs each, every run at its caps (500
// events, 300 output chunks): its time and size, next to the sqlite3
// command-line shell running the very same statements, their bound values
// written in, writing their rows as JSON, on the same file. The allocator is
// limited to the arenas the application ships with.

#include "app_state/application_state.h"
#include "common/document_form.h"
#include "common/json/json_text.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "platform/resources/process_resources.h"
#include "runs/run_commands.h"
#include "runs/run_services.h"
#include "runs/task_creation.h"
#include "storage/database.h"
#include "workspace_commands/workspace_creation.h"
#include "workspaces/workspace_services.h"
#include "workspaces/workspace_storage.h"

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
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Times the agents snapshot reply in several situations on one filled store that the benchmarks
// share. The first call of fixture() opens a temporary store, saves a workspace, fills in tasks
// and runs, creates the services and records the reply's SQL as a script for the shell. One
// benchmark builds the reply as a document and turns it into text; the others go through
// time_reply_text, which reopens the store or writes to it with the clock stopped and then times
// the reply text. Because the fixture lives on between benchmarks, what one leaves behind is what
// the next starts from.
constexpr int TASKS = 100;
constexpr int RUNS_PER_TASK = 3;
constexpr int EVENTS_PER_RUN = 500;
// In total 300 runs, with 150,000 events and 90,000 output chunks.
constexpr int CHUNKS_PER_RUN = 300;

using qm::bench::insert;
using qm::bench::must;

void fill(qm::Connection& connection)
{
    // A single transaction spans the whole fill; otherwise SQLite would commit each of the roughly
    // 240,000 inserts on its own.
    must(connection.execute("BEGIN"), "begin");
    auto task = must(connection.prepare("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) "
                                        "VALUES (?, 'w', 'Fix the failing build and add a test', 'completed', ?, ?)"),
                     "task");
    auto run = must(connection.prepare("INSERT INTO agent_runs (id, task_id, agent, status, branch_name, "
                                       "worktree_path, base_commit, model, unread, exit_code, started_at, "
                                       "finished_at) VALUES (?, ?, 'claude', 'completed', 'quillmarrow/run', "
                                       "'/tmp/worktree', 'abc123', 'sonnet', 1, 0, ?, ?)"),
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
    for (int t = 0; t < TASKS; ++t) {
        char created[32];
        // Each task gets its own second, so creation times rise with the task number: task 75 is
        // created at 00:01:15 and task 99 at 00:01:39. The text takes 24 characters and its
        // terminator, which fits the buffer.
        std::snprintf(created, sizeof created, "2024-01-01T00:%02d:%02d.000Z", t / 60, t % 60);
        auto task_id = "task-" + std::to_string(t);
        task.bind(1, task_id).bind(2, created).bind(3, created);
        insert(task, "task row");
        for (int r = 0; r < RUNS_PER_TASK; ++r) {
            // Gives names such as "task-7-run-1", which touch_one_run relies on; change the
            // pattern or lower the counts and its update may match no row.
            auto run_id = task_id + "-run-" + std::to_string(r);
            run.bind(1, run_id).bind(2, task_id).bind(3, created).bind(4, created);
            insert(run, "run row");
            for (int i = 0; i < CHUNKS_PER_RUN; ++i) {
                // Chunk and event sequences start at 0 in each run; the run id in front keeps the
                // row ids distinct across runs.
                chunk.bind(1, run_id + "-o" + std::to_string(i)).bind(2, run_id).bind(3, i);
                insert(chunk, "chunk row");
            }
            for (int i = 0; i < EVENTS_PER_RUN; ++i) {
                event.bind(1, run_id + "-e" + std::to_string(i)).bind(2, run_id).bind(3, i);
                insert(event, "event row");
            }
        }
    }
    must(connection.execute("COMMIT"), "commit");
}

class Fixture {
public:
    Fixture()
    {
        std::string pattern = (fs::temp_directory_path() / "qm-run-reply-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        // The store gets a subfolder of its own, and the scripts are written next to it in root_.
        auto opened = qm::open_application_state(root_ / "data");
        if (!opened)
            throw std::runtime_error("open store: " + opened.error().debug_string());
        state_.emplace(std::move(*opened));
        auto summary = qm::new_workspace_summary({});
        if (!summary)
            throw std::runtime_error("workspace summary");
        // The id must be "w": the task rows refer to it and the benchmarks ask for the reply by
        // it. It is saved before fill() adds those tasks.
        summary->id = "w";
        summary->path = "/w";
        summary->name = "Work";
        summary->branch = "main";
        summary->head_commit = "abc123";
        summary->is_git_repository = true;
        if (!qm::save_workspace_summary(state_->database(), *summary))
            throw std::runtime_error("save workspace");
        // The guard is a temporary that lives until the end of this statement, so the lock is held
        // for the whole fill and released before the services are made.
        fill(*must(qm::lock_storage(state_->database()), "lock"));
        make_services();
        write_script();
    }
    // Closes the store and opens it again, as a start of the application
    // does: nothing is kept.
    void reopen()
    {
        // The services were made from the state, so they go first and the state last; only then is
        // the same folder opened again. References obtained earlier from services() or
        // workspaces() are invalid afterwards.
        services_.reset();
        workspaces_.reset();
        state_.reset();
        auto opened = qm::open_application_state(root_ / "data");
        if (!opened)
            throw std::runtime_error("open store: " + opened.error().debug_string());
        state_.emplace(std::move(*opened));
        make_services();
    }
    ~Fixture()
    {
        // Same order as in reopen(), so that the store is closed before its folder is removed.
        services_.reset();
        workspaces_.reset();
        state_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    const qm::RunServices& services() const { return *services_; }
    const qm::WorkspaceServices& workspaces() const { return *workspaces_; }
    // A write to every run, so that no run's kept text can be used.
    void touch_every_run()
    {
        // The values stay the same, yet SQLite still performs an update of each of the 300 rows.
        must(must(qm::lock_storage(state_->database()), "lock")->execute("UPDATE agent_runs SET unread = unread"),
             "touch runs");
    }
    // A write to one run: the others' texts are kept, the reply is new.
    void touch_one_run()
    {
        // Leaves 299 of the 300 runs untouched.
        must(must(qm::lock_storage(state_->database()), "lock")
                 ->execute("UPDATE agent_runs SET unread = unread WHERE id = 'task-7-run-1'"),
             "touch run");
    }
    // Must be the file name under which the application state keeps its database in the data
    // folder.
    fs::path file() const { return root_ / "data" / "quillmarrow.sqlite"; }
    fs::path script() const { return root_ / "reply.sql"; }
    fs::path startup_script() const { return root_ / "startup.sql"; }
    std::size_t statements() const { return statements_; }

private:
    void make_services()
    {
        // Needed again whenever state_ is replaced, since both services are made from the current
        // state. The run services share the workspace services created here.
        workspaces_ = std::make_shared<qm::WorkspaceServices>(
            *state_, std::make_shared<qm::RegistryWorkspaceTerminals>(state_->terminal_registry(),
                                                                      qm::WorkspaceTerminalHooks{}));
        services_ = std::make_unique<qm::RunServices>(*state_, workspaces_);
    }

    // Builds the reply once with a trace on the store's connection and keeps
    // every statement it ran.
    void write_script()
    {
        // The lock is released at the end of this statement, so it is not held while the reply is
        // built below; the raw handle stays usable for as long as state_ keeps the connection
        // open.
        sqlite3* handle = must(qm::lock_storage(state_->database()), "lock")->handle();
        bool built = false;
        statements_ = qm::bench::capture_statements(handle, script(), [&] {
            // The callback leaves its outcome in built, which is checked after the capture, so a
            // script from a failed reply is not used.
            built = qm::agent_command_snapshot_reply(*services_, std::string("w"), qm::DocumentForm::whole).has_value();
        });
        if (!built)
            throw std::runtime_error("snapshot reply failed");
        // The shell writes the rows as JSON, as the reply does.
        std::ifstream in(script());
        // The script is read completely before the next line opens the same path for writing,
        // which empties it. The mode command has to stand ahead of the statements to affect their
        // output.
        std::string statements((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(script()) << ".mode json\n" << statements;
        // One trivial query, so a shell given this script does little more than start.
        std::ofstream(startup_script()) << "SELECT 1;\n";
    }

    fs::path root_;
    // Optional so that reopen() can destroy the state and construct a new one in place.
    std::optional<qm::ApplicationState> state_;
    std::shared_ptr<qm::WorkspaceServices> workspaces_;
    std::unique_ptr<qm::RunServices> services_;
    std::size_t statements_ = 0;
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

void BM_AgentSnapshotReply(benchmark::State& state)
{
    auto& bench = fixture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = qm::agent_command_snapshot_reply(bench.services(), std::string("w"), qm::DocumentForm::whole);
        if (!reply) {
            state.SkipWithError("snapshot reply failed");
            break;
        }
        // The conversion to JSON text is inside the timed loop, so this benchmark measures
        // building the document and writing it out.
        bytes = qm::to_json_text(*reply).size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.counters["statements"] = static_cast<double>(bench.statements());
}

// What happens to the store before each timed reply; none leaves it as the previous reply left it.
enum class Change { started, every_run, one_run, none };

// The reply text written straight into one buffer, first after the store
// was opened, after a write to every run (no run's text to reuse), to one run (the others' parts reused), or to
// none (the last reply answered again); whole, or in the page's form (each
// run's stored figures in place of its rows).
void time_reply_text(benchmark::State& state, Change change, qm::DocumentForm form = qm::DocumentForm::whole)
{
    auto& bench = fixture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Reopening and the updates run with the clock stopped, so for started the time covers the
        // first reply but not the opening of the store.
        state.PauseTiming();
        if (change == Change::started)
            bench.reopen();
        else if (change == Change::every_run)
            bench.touch_every_run();
        else if (change == Change::one_run)
            bench.touch_one_run();
        state.ResumeTiming();
        // workspaces() is called anew in each pass because reopen() replaces the services; a
        // reference taken before the loop would dangle.
        auto reply = qm::desktop_snapshot_reply_text(bench.workspaces(), std::string("w"), form);
        if (!reply) {
            state.SkipWithError("snapshot reply failed");
            break;
        }
        bytes = (*reply)->size();
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_AgentSnapshotReplyTextFirstAfterStart(benchmark::State& state) { time_reply_text(state, Change::started); }
void BM_AgentSnapshotReplyTextEveryRunChanged(benchmark::State& state) { time_reply_text(state, Change::every_run); }
void BM_AgentSnapshotReplyTextOneRunChanged(benchmark::State& state) { time_reply_text(state, Change::one_run); }
// Its first pass relies on a reply left by the benchmark before it; picked alone with a filter,
// that pass may have to build the text.
void BM_AgentSnapshotReplyTextUnchanged(benchmark::State& state) { time_reply_text(state, Change::none); }
void BM_PageSnapshotReplyTextFirstAfterStart(benchmark::State& state)
{
    time_reply_text(state, Change::started, qm::DocumentForm::page);
}
void BM_PageSnapshotReplyTextEveryRunChanged(benchmark::State& state)
{
    time_reply_text(state, Change::every_run, qm::DocumentForm::page);
}
void BM_PageSnapshotReplyTextOneRunChanged(benchmark::State& state)
{
    time_reply_text(state, Change::one_run, qm::DocumentForm::page);
}

// Initialised before main runs, so the limit is in place before a benchmark can build the fixture.
const bool shipped_arenas = [] {
    qm::limit_allocator_arenas(2);
    return true;
}();

// The fixed iteration count stops the library from repeating a benchmark with growing counts,
// which would repeat the reopening and updates too. Benchmarks run in the order registered here
// unless told otherwise, and that order decides what state each one inherits.
BENCHMARK(BM_AgentSnapshotReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_AgentSnapshotReplyTextEveryRunChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_AgentSnapshotReplyTextFirstAfterStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_AgentSnapshotReplyTextOneRunChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_AgentSnapshotReplyTextUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_PageSnapshotReplyTextFirstAfterStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_PageSnapshotReplyTextEveryRunChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_PageSnapshotReplyTextOneRunChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
// Passes the function and not its result, so naming it here builds no store; that happens at the
// first call.
const bool shell_benchmarks = qm::bench::register_sqlite_shell_benchmarks(&fixture);

}  // namespace

BENCHMARK_MAIN();
