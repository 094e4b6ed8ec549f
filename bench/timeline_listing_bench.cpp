// Timeline pages and text search at 1,000,000 events, through the listing
// command, each timed next to the sqlite3 command-line shell running the very
// same statements (with their bound values written in) on the same file.
// The query plan of every statement is printed first, so that a page that
// stops using the indexes shows there.

#include "app_state/application_state.h"
#include "storage/database.h"
#include "storage/store.h"
#include "timeline/timeline_commands.h"

#include "sqlite_shell.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using qm::bench::insert;
using qm::bench::must;

// The figures of the cases follow from these three: each workspace gets 100,000 events and each
// run 200.
constexpr int EVENTS = 1'000'000;
constexpr int WORKSPACES = 10;
constexpr int RUNS = 5'000;

// Run 1234 becomes 00000000-0000-4000-8000-000000001234. Task ids have 9000 in the fourth group,
// so a run and a task with the same number still have different ids, and a text search for one
// cannot hit the other.
std::string run_id(int run)
{
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", run);
    return text;
}

// Three runs to a task.
std::string task_id(int task)
{
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-9000-%012d", task);
    return text;
}

// Indexed together with SUMMARIES by the event number modulo 8, so both need eight entries in
// matching order.
const char* const TYPES[] = {"agent.run.started",     "agent.tool.completed",     "agent.tool.completed",
                             "agent.run.needs-input", "agent.run.input-resolved", "agent.run.completed",
                             "task.created",          "filesystem.changed"};
const char* const SUMMARIES[] = {"Agent run started",    "Ran command",
                                 "Edited file",          "Agent needs input",
                                 "Agent input resolved", "Agent run completed",
                                 "Task created",         "Agent produced file changes"};

// Fills the tables inside one transaction with statements prepared once; a commit for each of the
// million rows would make the set-up far slower.
void fill(qm::Connection& connection)
{
    must(connection.execute("BEGIN"), "begin");
    auto workspace = must(connection.prepare("INSERT INTO workspaces (id, path, name, branch, head_commit, "
                                             "last_opened_at) VALUES (?, ?, ?, 'main', 'c', "
                                             "'2026-01-01T00:00:00.000Z')"),
                          "workspace");
    for (int w = 0; w < WORKSPACES; ++w) {
        auto id = "w" + std::to_string(w);
        workspace.bind(1, id).bind(2, "/work/" + id).bind(3, id);
        insert(workspace, "workspace row");
    }
    auto task = must(connection.prepare("INSERT INTO tasks (id, workspace_id, prompt, status, created_at, "
                                        "updated_at) VALUES (?, 'w0', 'p', 'running', 't', 't')"),
                     "task");
    auto run = must(connection.prepare("INSERT INTO agent_runs (id, task_id, agent, status) VALUES (?, ?, 'codex', "
                                       "'running')"),
                    "run");
    for (int r = 0; r < RUNS; ++r) {
        // Each task is inserted just before the first run that names it: runs 0, 1 and 2 belong to
        // task 0. The 5,000 runs make 1,667 tasks, the last of which has only two runs.
        if (r % 3 == 0) {
            task.bind(1, task_id(r / 3));
            insert(task, "task row");
        }
        run.bind(1, run_id(r)).bind(2, task_id(r / 3));
        insert(run, "run row");
    }
    auto event = must(connection.prepare("INSERT INTO events (id, workspace_id, sequence, occurred_at, type, "
                                         "source, summary, payload_json) VALUES (?, ?, ?, ?, ?, 'orchestrator', ?, "
                                         "?)"),
                      "event");
    for (int i = 1; i <= EVENTS; ++i) {
        int kind = i % 8;
        // Runs get blocks of 40 consecutive events, and the sequence of runs repeats every 200,000
        // events. Run 1234 first gets events 49,360 to 49,399, and five such blocks in all. As
        // workspaces alternate from event to event, each block touches all ten.
        int run = (i / 40) % RUNS;
        char occurred[32];
        // The ranges give valid dates in every month: months 1 to 11 and days 1 to 25. Event
        // 1,000,000 gets 2026-11-01T13:46:40.000Z.
        std::snprintf(occurred, sizeof occurred, "2026-%02d-%02dT%02d:%02d:%02d.000Z", 1 + i / 100'000,
                      1 + (i / 4'000) % 25, (i / 3'600) % 24, (i / 60) % 60, i % 60);
        std::string summary = SUMMARIES[kind];
        // One event in 10,000 holds the rare word that a search looks for.
        if (i % 10'000 == 0)
            summary = "Deploy rollback requested";
        // Workspace w3 runs git, but for one event in 1,000 of its own.
        const char* tool = i % WORKSPACES == 3 && i % 1'000 != 3 ? "git" : "bash";
        // Names both the run and its task, with the same division by three that linked them in the
        // tables above. The fixed status is what puts "completed" in every payload.
        std::string payload = R"({"runId":")" + run_id(run) + R"(","status":"completed","taskId":")" +
                              task_id(run / 3) + R"(","tool":")" + tool + R"("})";
        event.bind(1, "event-" + std::to_string(i)).bind(2, "w" + std::to_string(i % WORKSPACES)).bind(3, i);
        event.bind(4, occurred).bind(5, TYPES[kind]).bind(6, summary).bind(7, payload);
        insert(event, "event row");
    }
    must(connection.execute("COMMIT"), "commit");
}

// The name serves as the benchmark's suffix and as the file name of the captured script, so it has
// to be unique and usable in a path.
struct Case {
    const char* name;
    qm::ListTimelineRequest request;
};

// Built afresh on each call. Registration and the fixture both call it, and the script a benchmark
// looks up exists only because both get the same names.
std::vector<Case> cases()
{
    std::vector<Case> all;
    // Each case starts from a default request and changes only the fields that matter to it.
    auto add = [&](const char* name, auto change) {
        qm::ListTimelineRequest request;
        change(request);
        all.push_back({name, request});
    };
    add("NewestPage", [](auto&) {});
    add("PageHalfWayBack", [](auto& r) { r.before_sequence = EVENTS / 2; });
    add("WorkspacePage", [](auto& r) { r.workspace_id = "w3"; });
    add("RunPage", [](auto& r) { r.run_id = run_id(1234); });
    // One summary in eight, so 125,000 events. The rare summary replaces none of them, since it
    // falls only on multiples of 8.
    add("SearchForACommonWord", [](auto& r) { r.query = "ran command"; });
    // 100 events hold it, one in each 10,000.
    add("SearchForARareWord", [](auto& r) { r.query = "rollback"; });
    // In every payload (and in three heads of eight): the total has to count
    // all 1,000,000 payload matches.
    add("SearchForAWordInEveryEvent", [](auto& r) { r.query = "completed"; });
    // The same word with a filter: the filter's rows are checked one by one.
    add("WorkspaceSearchForAWordInEveryEvent", [](auto& r) {
        r.workspace_id = "w3";
        r.query = "completed";
    });
    add("RunSearchForAWordInEveryEvent", [](auto& r) {
        r.run_id = run_id(1234);
        r.query = "completed";
    });
    // A task's events are those naming it and those of its runs.
    add("TaskSearchForAWordInEveryEvent", [](auto& r) {
        // Task 411 has the runs 1233, 1234 and 1235, so 600 events name it.
        r.task_id = task_id(411);
        r.query = "completed";
    });
    // In 100,000 events, none of them in this workspace.
    add("WorkspaceSearchForAWordInNoneOfItsEvents", [](auto& r) {
        // The quotation marks belong to the text searched for, so it matches the tool's value as
        // it stands in the JSON.
        r.workspace_id = "w4";
        r.query = "\"git\"";
    });
    // In 900,000 events, 100 of them in this workspace: its events are
    // checked one by one for the page.
    add("WorkspaceSearchForAWordInFewOfItsEvents", [](auto& r) {
        r.workspace_id = "w3";
        r.query = "\"bash\"";
    });
    return all;
}

// Owns the filled database in a temporary directory, together with one SQL script per case. The
// constructor fills the tables, then runs each listing once to record its statements and print
// their plans; the benchmarks afterwards only read.
class Fixture {
public:
    Fixture()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // final name is read back from it.
        std::string pattern = (fs::temp_directory_path() / "qm-timeline-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        auto opened = qm::open_application_state(root_);
        if (!opened)
            throw std::runtime_error("open: " + opened.error().debug_string());
        state_.emplace(std::move(*opened));
        // Kept beyond the guard's block: the guard has to be released before list() uses the same
        // state, while the capture still needs the connection's handle.
        sqlite3* handle = nullptr;
        {
            auto guard = must(qm::lock_storage(state_->database()), "lock");
            fill(*guard);
            // ANALYZE gives the query planner statistics on the filled tables. The checkpoint
            // moves the write-ahead log into the database file and empties it, so that neither
            // side starts with a large log to read through.
            must(guard->execute("ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);"), "analyze");
            handle = guard->handle();
        }
        for (const auto& c : cases()) {
            auto script = root_ / (std::string(c.name) + ".sql");
            // Runs the listing through the application once while its statements are recorded; the
            // shell benchmark later replays that same script.
            qm::bench::capture_statements(handle, script, [&] { list(c.request); });
            print_plan(c.name, script);
        }
    }

    ~Fixture()
    {
        // The state is dropped before its directory is deleted, so the database is not still open
        // in it. The error_code overload keeps the destructor from throwing.
        state_.reset();
        std::error_code error;
        fs::remove_all(root_, error);
    }

    // One page; the number of events on it.
    std::size_t list(const qm::ListTimelineRequest& request)
    {
        auto reply = qm::list_blackbox_timeline(*state_, request);
        if (!reply)
            throw std::runtime_error("listing failed: " + std::string(reply.error().code));
        return reply->events.size();
    }

    fs::path file() const { return root_ / qm::DATABASE_FILE_NAME; }
    fs::path script(const char* name) const { return root_ / (std::string(name) + ".sql"); }

private:
    // Prefixes each line that begins with SELECT and lets the shell explain it. This relies on the
    // script holding each statement on a single line, and lines of other kinds are left out.
    void print_plan(const char* name, const fs::path& script)
    {
        std::ifstream in(script);
        std::ofstream out(root_ / "plan.sql");
        out << ".headers off\n";
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("SELECT"))
                out << "EXPLAIN QUERY PLAN " << line << "\n";
        // Closed explicitly so the whole script is on disk before the shell reads it.
        out.close();
        std::cerr << "== " << name << " ==\n" << std::flush;
        // The plan goes to standard error like its heading, which leaves standard output to the
        // benchmark report. A failing shell is only noted, as the timings do not depend on the
        // plan.
        std::string command = "sqlite3 -readonly '" + file().string() + "' < '" + (root_ / "plan.sql").string() +
                              "' 1>&2";
        if (std::system(command.c_str()) != 0)
            std::cerr << "(no plan)\n";
    }

    fs::path root_;
    std::optional<qm::ApplicationState> state_;
};

// Built by the first benchmark that runs, not at registration, so merely listing the benchmarks
// does not fill a million rows. All benchmarks share it, and it is destroyed at exit.
Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// The initialiser runs before main, so the benchmarks are registered by the time the library looks
// for them. The variable's value itself has no use.
bool registered = [] {
    for (const auto& c : cases()) {
        // The request is captured by copy: the case it comes from belongs to a temporary list that
        // is gone when the benchmark runs.
        benchmark::RegisterBenchmark((std::string("BM_Listing/") + c.name).c_str(),
                                     [request = c.request](benchmark::State& state) {
                                         // Filled before the clock starts.
                                         auto& filled = fixture();
                                         std::size_t events = 0;
                                         for (auto _ : state)
                                             events = filled.list(request);
                                         state.counters["events"] = static_cast<double>(events);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(20);
        // The pointer can be captured as it is, because the names are string literals. The fixture
        // is an argument of the call, so it too is filled before the shell is timed.
        benchmark::RegisterBenchmark((std::string("BM_Sqlite3Shell/") + c.name).c_str(),
                                     [name = c.name](benchmark::State& state) {
                                         qm::bench::run_sqlite_shell(state, fixture().file(), fixture().script(name));
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(20);
    }
    // An empty script leaves only the cost of starting the shell, the share to allow for when
    // comparing the other shell timings with the listings.
    benchmark::RegisterBenchmark("BM_Sqlite3ShellStartingAlone",
                                 [](benchmark::State& state) {
                                     // The temporary stream closes at the end of this statement,
                                     // so the empty file is in place before the shell opens it.
                                     std::ofstream(fs::temp_directory_path() / "qm-timeline-empty.sql") << "";
                                     qm::bench::run_sqlite_shell(state, fixture().file(),
                                                                 fs::temp_directory_path() / "qm-timeline-empty.sql");
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(20);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
