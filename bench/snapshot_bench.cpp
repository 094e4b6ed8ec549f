// The desktop snapshot: `phase_five_snapshot`'s time and reply size for an
// empty store, for a store at the snapshot's caps and for one whose runs of
// the last month hold many usage reports (the usage budgets count them
// all); the page's catch-up read after a terminal's change beside 50 stored
// runs and after one run's change beside 300, whole and of the changed
// members only; next to the time of
// the SQL statements it runs, both through our store and through the sqlite3
// command-line shell on the same file.

#include "app_state/application_state.h"
#include "common/document_form.h"
#include "common/time.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "desktop_snapshot/snapshot_revision_announcer.h"
#include "preferences/preferences.h"
#include "process/process.h"
#include "projects/project_commands.h"
#include "storage/database.h"
#include "storage/snapshot_revision.h"
#include "workspace_commands/workspace_creation.h"
#include "workspaces/workspace_storage.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qm;

// Times one snapshot command against several prepared stores and sets the figures beside the same
// SQL run in process and in the sqlite3 shell. Each store is a function-local static: its first
// use opens an application state in a temporary directory and writes any rows, and later calls
// reuse it. `run_snapshot` and `catch_up_after` drive the command and report the last reply's
// size. The statement benchmarks share the filled store and take their SQL from
// `Store::statements`, whose limits the row counts exceed: 500 events for 120, 300 team runs for
// 200, 600 tasks for 500.
constexpr int VISIBLE_WORKSPACES = 100;
constexpr int HIDDEN_WORKSPACES = 50;
constexpr int PROJECTS = 20;
constexpr int EVENTS = 500;
constexpr int TEAMS = 20;
constexpr int TEAM_RUNS = 300;
constexpr int TASKS = 600;

// Callers build `what` before the test is made, so the message must be valid to build on success
// too; `time_cli` guards its own for that reason.
void must(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// Takes the storage lock for this one call. The text may hold several statements, as the BEGIN to
// COMMIT scripts below do, and a failure carries the whole text in its message.
void exec(Database& database, const std::string& sql)
{
    auto guard = lock_storage(database);
    must(guard.has_value(), "lock");
    auto done = (*guard)->execute(sql.c_str());
    must(done.has_value(), sql);
}

// A store in its own temporary data directory, empty or filled to the caps.
struct Store {
    fs::path directory;
    std::optional<ApplicationState> state;
    // Built on a reference to `state`, so it has to be made after it and reset before it.
    std::unique_ptr<WorkspaceServices> services;
    std::vector<std::string> visible_ids;

    explicit Store(bool full)
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array, read back
        // after the call.
        char pattern[] = "/tmp/qm-snapshot-bench-XXXXXX";
        must(::mkdtemp(pattern) != nullptr, "mkdtemp");
        directory = pattern;
        auto opened = open_application_state(directory / "data");
        must(opened.has_value(), "open store");
        state.emplace(std::move(*opened));
        services = std::make_unique<WorkspaceServices>(
            *state, std::make_shared<RegistryWorkspaceTerminals>(TerminalRegistry(), WorkspaceTerminalHooks{}));
        if (full)
            fill();
    }

    ~Store()
    {
        // Services go first, since they refer to the state, and the state goes before its
        // directory is removed. The error code keeps a failed removal from throwing out of the
        // destructor.
        services.reset();
        state.reset();
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }

    void fill()
    {
        auto& database = state->database();
        std::string order = "[";
        for (int i = 0; i < VISIBLE_WORKSPACES + HIDDEN_WORKSPACES; ++i) {
            // One agent terminal and two shells: t = 0 gives "Claude Code 1", t = 1 and 2 give
            // "Bash 1" and "Bash 2".
            std::vector<TerminalProfile> terminals(3);
            for (int t = 0; t < 3; ++t) {
                terminals[t].id = *new_workspace_identifier();
                terminals[t].kind = t == 0 ? agent_terminal_kind(AgentKind::claude) : TerminalKind::bash;
                terminals[t].name = t == 0 ? "Claude Code 1" : "Bash " + std::to_string(t);
                terminals[t].profile_id = std::string(terminal_kind_name(terminals[t].kind));
                terminals[t].permission_mode = PermissionMode::standard;
            }
            auto summary = new_workspace_summary(std::move(terminals));
            must(summary.has_value(), "summary");
            auto path = "/home/user/src/project-" + std::to_string(i % PROJECTS) + "/workspace-" + std::to_string(i);
            summary->id = workspace_id_for_path(path);
            summary->path = path;
            summary->name = "Workspace " + std::to_string(i);
            summary->branch = "feature/" + std::to_string(i);
            summary->head_commit = "0123456789ab";
            summary->is_git_repository = true;
            // The 150 workspaces are dealt out over 20 projects: i = 23 lands in project-3, a path
            // that the projects rows below repeat.
            summary->repository_path = "/home/user/src/project-" + std::to_string(i % PROJECTS);
            summary->tabs.push_back(BrowserTab{*new_workspace_identifier(), "Docs", "https://example.com/docs", {}});
            must(save_workspace_summary(database, *summary).has_value(), "save");
            if (i < VISIBLE_WORKSPACES) {
                visible_ids.push_back(summary->id);
                // Builds a JSON array of the visible ids, with a comma before each but the first;
                // the closing bracket is added where the row is written.
                order += (i ? ",\"" : "\"") + summary->id + "\"";
            }
        }
        // The last 50 workspaces are saved like the others and hidden afterwards by name,
        // 'Workspace 100' to 'Workspace 149'. The lambda builds that quoted list.
        exec(
            database, "UPDATE workspaces SET is_visible = 0 WHERE name IN (" + [] {
                std::string names;
                for (int i = VISIBLE_WORKSPACES; i < VISIBLE_WORKSPACES + HIDDEN_WORKSPACES; ++i)
                    names += (i > VISIBLE_WORKSPACES ? ",'" : "'") + std::string("Workspace ") + std::to_string(i) +
                             "'";
                return names;
            }() + ")");
        exec(database, "INSERT INTO runtime_meta (key,value) VALUES ('workspace_order','" + order + "]')");

        // One script in one transaction, so SQLite commits once and not after every row.
        std::string sql = "BEGIN;";
        for (int i = 0; i < PROJECTS; ++i)
            sql += "INSERT INTO projects (id,path,name,repository_path,default_branch,created_at,kind) VALUES "
                   "(lower(hex(randomblob(16))),'/home/user/src/project-" +
                   std::to_string(i) + "','Project " + std::to_string(i) + "','/home/user/src/project-" +
                   std::to_string(i) + "','main','2026-01-01T00:00:00.000Z','git');";
        const auto& first = visible_ids.front();
        // Sequences run from 0 to 499, so the 120 events the snapshot's statement takes are 499
        // down to 380.
        for (int i = 0; i < EVENTS; ++i)
            sql += "INSERT INTO events (id,workspace_id,sequence,occurred_at,type,source,summary,payload_json) VALUES "
                   "('event-" +
                   std::to_string(i) + "','" + first + "'," + std::to_string(i) +
                   ",'2026-01-01T00:00:00.000Z','run.completed','agent','A run finished',"
                   "'{\"runId\":\"r\",\"status\":\"completed\",\"files\":[\"a.c\",\"b.c\"]}');";
        for (int i = 0; i < TEAMS; ++i)
            sql += "INSERT INTO teams (id,workspace_id,name,definition_json,created_at,updated_at) VALUES ('team-" +
                   std::to_string(i) + "','" + first + "','Team " + std::to_string(i) +
                   "','{}','2026-01-01T00:00:00.000Z','2026-01-01T00:00:00.000Z');";
        // Adding 10 keeps the seconds at two digits, 10 to 59, so the text sorts as time does. Six
        // runs share each second: runs 0, 50 and so on up to 250 all get second 10.
        for (int i = 0; i < TEAM_RUNS; ++i)
            sql += "INSERT INTO team_runs (id,team_id,workspace_id,prompt,status,team_snapshot_json,created_at,"
                   "updated_at) VALUES ('run-" +
                   std::to_string(i) + "','team-0','" + first +
                   "','Build it','completed','{}','2026-01-01T00:00:" + std::to_string(10 + i % 50) + ".000Z','2026');";
        // Each task has its own second, in index order: task 75 gets 00:01:15 and task 599 gets
        // 00:09:59. `task_ids_json` depends on this when it names the newest tasks without asking
        // the database.
        for (int i = 0; i < TASKS; ++i) {
            char created[32];
            std::snprintf(created, sizeof created, "2026-01-01T00:%02d:%02d.000Z", i / 60, i % 60);
            sql += "INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES ('task-" +
                   std::to_string(i) + "','" + first + "','Fix the bug','completed','" + created + "','x');";
        }
        sql += "COMMIT;";
        exec(database, sql);
    }

    fs::path file() const { return directory / "data" / "quillmarrow.sqlite"; }

    // The newest tasks' ids as the task batch binds them (none in an empty store).
    std::string task_ids_json() const
    {
        std::string ids = "[";
        // Counts down from task-599 to task-100, the 500 rows that the tasks statement's limit
        // picks, in the same order. With no visible ids the loop ends at once and the result is
        // `[]`, from which json_each gives no rows.
        for (int i = TASKS - 1; i >= TASKS - 500 && !visible_ids.empty(); --i)
            ids += (i == TASKS - 1 ? "\"task-" : ",\"task-") + std::to_string(i) + "\"";
        return ids + "]";
    }

    // The statements the snapshot runs, in its order, with literal values for
    // the command-line shell.
    std::vector<std::string> statements() const
    {
        // Ten statements are fixed and one is added for each visible workspace, so the filled
        // store gives 110.
        std::vector<std::string> list{
            "SELECT id FROM workspaces WHERE is_visible = 1 ORDER BY rowid ASC",
            "SELECT value FROM runtime_meta WHERE key = 'workspace_order'",
        };
        // The id is written in as a literal, so each lookup has its own SQL text and is prepared
        // as a statement of its own.
        for (const auto& id : visible_ids)
            list.push_back(std::string("SELECT ") + WORKSPACE_COLUMNS + " FROM workspaces WHERE id = '" + id + "'");
        list.push_back(std::string("SELECT ") + PROJECT_COLUMNS + " FROM projects ORDER BY created_at ASC, rowid ASC");
        list.push_back("SELECT value FROM runtime_meta WHERE key = 'project_order'");
        list.push_back("SELECT id FROM teams WHERE workspace_id IS NOT NULL ORDER BY name COLLATE NOCASE, created_at");
        list.push_back("SELECT id,workspace_id,sequence,occurred_at,type,source,summary,payload_json FROM events "
                       "ORDER BY sequence DESC LIMIT 120");
        list.push_back("SELECT value FROM runtime_meta WHERE key = 'runtime_preferences_v2'");
        list.push_back("SELECT id FROM team_runs ORDER BY created_at DESC LIMIT 200");
        list.push_back("SELECT created_at, id, prompt, status, team_run_id, updated_at, workspace_id FROM tasks "
                       "ORDER BY created_at DESC LIMIT 500");
        list.push_back("SELECT id, task_id, agent, status, branch_name, worktree_path, base_commit, applied_at, "
                       "cleaned_at, model, provider_id, effort, unread, needs_input, pid, exit_code, started_at, "
                       "finished_at FROM agent_runs WHERE task_id IN (SELECT value FROM json_each('" +
                       task_ids_json() + "')) ORDER BY rowid ASC");
        return list;
    }
};

Store& empty_store()
{
    // Built on the first call and kept until the program ends, when its destructor removes the
    // directory. The library may call a benchmark function several times while it settles the
    // iteration count; the set-up isn't repeated for that.
    static Store store(false);
    return store;
}

Store& full_store()
{
    static Store store(true);
    return store;
}

// With 600 tasks this makes 1,800 runs and 72,000 usage reports.
constexpr int RECENT_RUNS_PER_TASK = 3;
constexpr int USAGE_REPORTS_PER_RUN = 40;

// Runs started a day ago for every task of `store`, each with its usage
// reports, as a month of steady use leaves them.
void add_recent_usage(Store& store)
{
    // Counted back from the present, so the runs fall within the last month whenever the benchmark
    // is started.
    auto day_ago = format_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(24),
                                  FractionDigits::Milliseconds);
    // Counts from 1 to `count` by recursion. A WITH clause lasts for one statement, so it is
    // written out again before each insert.
    auto series = [](int count) {
        return "WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < " +
               std::to_string(count) + ") ";
    };
    exec(store.state->database(),
         "BEGIN;" + series(RECENT_RUNS_PER_TASK) +
             "INSERT INTO agent_runs (id, task_id, agent, status, started_at, finished_at) "
             "SELECT t.id || '-run-' || n.value, t.id, 'claude', 'completed', '" +
             day_ago + "', '" + day_ago + "' FROM tasks t, n;" + series(USAGE_REPORTS_PER_RUN) +
             "INSERT INTO agent_run_events (id, run_id, sequence, occurred_at, kind, payload_json) "
             "SELECT r.id || '-usage-' || n.value, r.id, n.value, '" +
             day_ago +
             "', 'usage-updated', '{\"inputTokens\":1200,\"outputTokens\":300}' FROM agent_runs r, n;"
             "COMMIT;");
}

Store& store_with_recent_usage()
{
    static Store store(true);
    // The comma expression lets a static's initializer call a void function, so the rows are added
    // once, after the store above exists.
    static const bool filled = (add_recent_usage(store), true);
    (void)filled;
    return store;
}

void run_snapshot(benchmark::State& state, Store& store, DocumentForm form = DocumentForm::whole)
{
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A default request names no earlier revision, so every pass asks for the entire snapshot.
        auto reply = desktop_snapshot_command(*store.services, SnapshotRequest{}, form);
        must(reply.has_value(), "snapshot");
        const auto& text = *reply->text;
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_PhaseFiveSnapshot_EmptyStore(benchmark::State& state) { run_snapshot(state, empty_store()); }
void BM_PhaseFiveSnapshot_StoreAtCaps(benchmark::State& state) { run_snapshot(state, full_store()); }
// In the page's form, which leaves the runs' stored rows out of the reply.
void BM_PageSnapshot_RecentRunsWithUsage(benchmark::State& state)
{
    run_snapshot(state, store_with_recent_usage(), DocumentForm::page);
}

// 50 runs of 300 chunks make 15,000 output rows; 300 runs of 100 chunks make 30,000.
constexpr int STORED_RUNS = 50;
constexpr int CHUNKS_PER_STORED_RUN = 300;
constexpr int MANY_STORED_RUNS = 300;
constexpr int CHUNKS_PER_MANY_RUN = 100;

// A workspace's worth of finished tasks, one run each with its output kept.
void fill_stored_runs(Store& store, int runs, int chunks)
{
    auto series = [](int count) {
        return "WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < " +
               std::to_string(count) + ") ";
    };
    exec(store.state->database(),
         "BEGIN;"
         // The tasks' workspace, which the list leaves out.
         "INSERT INTO workspaces (id, path, name, branch, head_commit, is_visible, last_opened_at) "
         "VALUES ('w', '/home/user/src/project', 'Project', 'main', '0123456789ab', 0, "
         "'2024-01-01T00:00:00.000Z');" +
             series(runs) +
             "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) "
             "SELECT 'task-' || value, 'w', 'Fix the failing build and add a test', 'completed', "
             "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z' FROM n;" +
             series(runs) +
             "INSERT INTO agent_runs (id, task_id, agent, status, model, started_at, finished_at) "
             "SELECT 'run-' || value, 'task-' || value, 'claude', 'completed', 'sonnet', "
             "'2024-01-01T00:00:00.000Z', '2024-01-01T00:01:00.000Z' FROM n;" +
             series(chunks) +
             "INSERT INTO run_output (id, run_id, sequence, occurred_at, stream, text) "
             "SELECT r.id || '-' || n.value, r.id, n.value, '2024-01-01T00:00:00.000Z', 'stdout', "
             "'compiling crate 42 of 97 ... done in 0.8s' FROM agent_runs r, n;"
             "COMMIT;");
}

Store& store_with_stored_runs()
{
    static Store store(false);
    static const bool filled = (fill_stored_runs(store, STORED_RUNS, CHUNKS_PER_STORED_RUN), true);
    (void)filled;
    return store;
}

Store& store_with_many_stored_runs()
{
    // Both fills number their rows from 1 under the same ids, so each needs a store of its own.
    static Store store(false);
    static const bool filled = (fill_stored_runs(store, MANY_STORED_RUNS, CHUNKS_PER_MANY_RUN), true);
    (void)filled;
    return store;
}

// The revision the page shows now.
std::int64_t shown_revision(Database& database)
{
    // The guard ends with this function, before `catch_up_after` makes a change that may take the
    // lock again through `exec`.
    auto guard = lock_storage(database);
    must(guard.has_value(), "lock");
    auto revision = read_snapshot_revision(**guard);
    must(revision.has_value(), "revision");
    return *revision;
}

// What the page reads once `change` was made (not timed): the whole page
// form, or (`since_read`) the members changed after the revision it showed.
template <class Change>
void catch_up_after(benchmark::State& state, Store& store, bool since_read, Change change)
{
    auto& database = store.state->database();
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Read before the change: a revision read after it would already count the change in, and
        // the since read would have nothing to bring.
        auto shown = shown_revision(database);
        change(database);
        state.ResumeTiming();
        SnapshotRequest request;
        // Left unset, the request asks for the whole page; the two variants of a benchmark differ
        // in this field alone.
        if (since_read)
            request.since = shown;
        auto reply = desktop_snapshot_command(*store.services, request, DocumentForm::page);
        must(reply.has_value(), "snapshot");
        bytes = reply->text->size();
        benchmark::DoNotOptimize(reply->text);
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// A terminal's title changed beside 50 stored runs.
void catch_up_after_a_title(benchmark::State& state, bool since_read)
{
    catch_up_after(state, store_with_stored_runs(), since_read,
                   [](Database& database) { note_shown_memory_change(database, TERMINAL_PARTS); });
}

void BM_PageCatchUp_TitleChange_WholeForm(benchmark::State& state) { catch_up_after_a_title(state, false); }
void BM_PageCatchUp_TitleChange_SinceRead(benchmark::State& state) { catch_up_after_a_title(state, true); }

// One run's flag changed beside 300 stored runs. Compare the two times: the
// since read should cost at most half the whole form.
void catch_up_after_a_run(benchmark::State& state, bool since_read)
{
    // Kept outside the lambda so that it carries over between passes: the writes go 1, 0, 1, and
    // no pass repeats the value of the one before it.
    int flag = 0;
    catch_up_after(state, store_with_many_stored_runs(), since_read, [&flag](Database& database) {
        flag = 1 - flag;
        exec(database, "UPDATE agent_runs SET unread = " + std::to_string(flag) + " WHERE id = 'run-7'");
    });
}

void BM_PageCatchUp_RunChange_WholeForm(benchmark::State& state) { catch_up_after_a_run(state, false); }
void BM_PageCatchUp_RunChange_SinceRead(benchmark::State& state) { catch_up_after_a_run(state, true); }

// The same statements through the store's connection, stepped to the end.
void BM_SnapshotStatements_StoreAtCaps(benchmark::State& state)
{
    auto& store = full_store();
    auto statements = store.statements();
    std::int64_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        // Held for the whole list, so the lock is taken once a pass and not once for each of the
        // 110 statements.
        auto guard = lock_storage(store.state->database());
        for (const auto& sql : statements) {
            auto statement = (*guard)->prepare_cached(sql);
            must(statement.has_value(), sql);
            // A step gives true while there is a row. The columns are left unread, so the time
            // holds no work of building a reply.
            while (*statement->step())
                ++rows;
        }
    }
    state.counters["statements"] = static_cast<double>(statements.size());
    state.counters["rows"] = static_cast<double>(rows);
}

// Returns seconds, the unit SetIterationTime takes. Writing the script falls outside the measured
// span.
double time_cli(const Store& store, const std::string& script_text)
{
    auto script = store.directory / "snapshot.sql";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before the shell reads it.
    std::ofstream(script) << script_text;
    auto request = process_request_new(store.directory);
    auto started = std::chrono::steady_clock::now();
    // The store still has this file open here; -readonly keeps the shell from writing to it.
    auto output = run_process("sqlite3", {"-readonly", store.file().string(), ".read " + script.string()}, request,
                              new_cancel_flag());
    auto elapsed = std::chrono::steady_clock::now() - started;
    // The message is built on success too, when there is no error to read, hence the test inside
    // it.
    must(output.has_value(), "sqlite3: " + (output ? std::string() : output.error().output.stderr_text));
    return std::chrono::duration<double>(elapsed).count();
}

// The sqlite3 shell running the same statements on the same file (one
// process per iteration, so the figure includes the shell's start-up; see
// the start-up benchmark for that part alone).
void BM_SqliteCli_SnapshotStatements(benchmark::State& state)
{
    auto& store = full_store();
    std::string script;
    for (const auto& sql : store.statements())
        script += sql + ";\n";
    for (auto _ : state)
        state.SetIterationTime(time_cli(store, script));
}

// Names the same database but reads no table; taking this time from the one above leaves roughly
// the cost of the statements.
void BM_SqliteCli_StartUpOnly(benchmark::State& state)
{
    auto& store = full_store();
    for (auto _ : state)
        state.SetIterationTime(time_cli(store, "SELECT 1;\n"));
}

BENCHMARK(BM_PhaseFiveSnapshot_EmptyStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhaseFiveSnapshot_StoreAtCaps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageSnapshot_RecentRunsWithUsage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageCatchUp_TitleChange_WholeForm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageCatchUp_TitleChange_SinceRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageCatchUp_RunChange_WholeForm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageCatchUp_RunChange_SinceRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotStatements_StoreAtCaps)->Unit(benchmark::kMicrosecond);
// UseManualTime makes the library use the times given to SetIterationTime. The count is fixed, so
// each of these two benchmarks starts 20 shells.
BENCHMARK(BM_SqliteCli_SnapshotStatements)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteCli_StartUpOnly)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
