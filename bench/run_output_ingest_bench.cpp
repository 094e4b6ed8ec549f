// 50,000 recorded lines of agent output through a run's monitor into the
// store, in 4 KiB reads through the terminal's output tap as the monitor
// receives them: the raw chunks and the canonical events of each batch in
// one transaction, the attention flag and the finished tool calls on the
// timeline. Timed next to
// the sqlite3 command-line shell inserting the very same rows (every INSERT
// the monitor ran, with its values written in) in one transaction on a copy
// of the same empty store.

#include "run_output/run_monitor.h"
#include "storage/database.h"
#include "storage/store.h"

#include "recorded_agent_lines.h"
#include "sqlite_shell.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

namespace {

namespace fs = std::filesystem;

using qm::bench::claude_lines;
using qm::bench::LINES;
using qm::bench::must;
using qm::bench::READ_BYTES;

// A run with a task in a workspace, and nothing else the monitor needs.
class Host final : public qm::RunMonitorHost {
public:
    explicit Host(qm::Database& database) : database_(database) {}
    qm::Database& database() const override { return database_; }
    qm::TerminalRegistry& terminals() const override { return terminals_; }
    std::optional<qm::EventRefs> run_event_refs(const std::string& task_id, const std::string& run_id) const override
    {
        qm::EventRefs refs;
        refs.run_id = run_id;
        refs.task_id = task_id;
        refs.workspace_id = "w";
        return refs;
    }
    void finish_run(const std::string&, qm::AgentRunStatus, std::optional<std::int64_t>) const override {}
    void run_changed() const override {}

private:
    qm::Database& database_;
    mutable qm::TerminalRegistry terminals_;
};

fs::path make_temp_dir(const char* name)
{
    std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Feeds the recorded lines to a fresh monitor of run "r" as its terminal
// would: in 4 KiB reads through the terminal's output tap, all of them there
// before the monitor starts (a monitor that has fallen behind), read by the
// monitor's own loop to the end of the run.
void ingest(qm::Database& database)
{
    Host host(database);
    auto tap = std::make_shared<qm::TerminalOutputTap>();
    const auto& output = claude_lines();
    for (std::size_t at = 0; at < output.size(); at += READ_BYTES)
        tap->append(std::string_view(output).substr(at, READ_BYTES));
    tap->close();
    std::atomic<bool> stop = false;
    qm::monitor_agent_run(host, qm::RunMonitorInput{"r", "t", std::nullopt, tap}, stop);
}

class Fixture {
public:
    Fixture() : root_(make_temp_dir("qm-ingest-bench"))
    {
        // The empty store: one workspace, task and running claude run.
        {
            auto store = must(qm::open_store(root_ / "template"), "open");
            auto guard = must(qm::lock_storage(*store.database), "lock");
            must(guard->execute("INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) VALUES "
                                "('w', '/w', 'w', 'main', 'c', '2026-01-01T00:00:00.000Z');"
                                "INSERT INTO tasks (id, workspace_id, prompt, status, created_at, updated_at) VALUES "
                                "('t', 'w', 'Fix the greeting', 'running', 'x', 'x');"
                                "INSERT INTO agent_runs (id, task_id, agent, status) VALUES "
                                "('r', 't', 'claude', 'running');"
                                "PRAGMA wal_checkpoint(TRUNCATE);"),
                 "rows");
        }
        // One untimed pass, its inserts captured for the shell.
        auto store = fresh_store("capture");
        sqlite3* handle = nullptr;
        {
            auto guard = must(qm::lock_storage(*store), "lock");
            handle = guard->handle();
        }
        qm::bench::capture_statements(handle, root_ / "all.sql", [&] { ingest(*store); });
        write_insert_script();
    }

    ~Fixture()
    {
        std::error_code error;
        fs::remove_all(root_, error);
    }

    // A copy of the empty store in its own data folder, opened.
    std::shared_ptr<qm::Database> fresh_store(const std::string& name)
    {
        auto directory = root_ / name;
        fs::remove_all(directory);
        fs::create_directories(directory);
        fs::copy_file(template_file(), directory / qm::DATABASE_FILE_NAME);
        return must(qm::open_store(directory), "open").database;
    }

    // A copy of the empty store's file for the shell.
    fs::path fresh_file()
    {
        auto file = root_ / "shell.sqlite";
        fs::remove(file);
        fs::copy_file(template_file(), file);
        return file;
    }

    fs::path script_path() const { return root_ / "inserts.sql"; }
    std::size_t inserts() const { return inserts_; }

private:
    fs::path template_file() const { return root_ / "template" / qm::DATABASE_FILE_NAME; }

    // A value may hold line feeds, so a captured statement may span lines;
    // each statement begins a line with its keyword, which no line of the
    // recorded output does. The INSERTs are kept.
    void write_insert_script()
    {
        std::ifstream all(root_ / "all.sql", std::ios::binary);
        std::ofstream script(script_path(), std::ios::binary);
        script << "PRAGMA foreign_keys = ON;\nBEGIN;\n";
        bool in_insert = false;
        for (std::string line; std::getline(all, line);) {
            bool starts = false;
            for (const char* keyword :
                 {"INSERT ", "SELECT ", "DELETE ", "UPDATE ", "BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE"})
                starts = starts || line.starts_with(keyword);
            if (starts) {
                in_insert = line.starts_with("INSERT ");
                inserts_ += in_insert ? 1 : 0;
            }
            if (in_insert)
                script << line << "\n";
        }
        script << "COMMIT;\n";
    }

    fs::path root_;
    std::size_t inserts_ = 0;
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

// The run's events and the timeline's rows ever stored (with pruning, their
// largest sequences).
std::pair<std::int64_t, std::int64_t> stored_counts(qm::Database& database)
{
    auto guard = must(qm::lock_storage(database), "lock");
    auto row = must(guard->prepare("SELECT (SELECT COALESCE(MAX(sequence), 0) FROM agent_run_events), "
                                   "(SELECT COALESCE(MAX(sequence), 0) FROM events)"),
                    "prepare");
    must(row.step(), "step");
    return {must(row.int64(0), "events"), must(row.int64(1), "timeline")};
}

void BM_MonitorIngestsRecordedLines(benchmark::State& state)
{
    std::int64_t events = 0;
    std::int64_t timeline = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fixture().fresh_store("timed");
        state.ResumeTiming();
        ingest(*store);
        state.PauseTiming();
        std::tie(events, timeline) = stored_counts(*store);
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * LINES));
    state.counters["rows"] = static_cast<double>(fixture().inserts());
    state.counters["events"] = static_cast<double>(events);
    state.counters["timeline_rows"] = static_cast<double>(timeline);
}

// The same lines printed at `lines_per_second` by a program that the
// monitor follows as it runs: a writer thread appends the 4 KiB reads to the
// tap on their schedule and closes it after the last (the program's end).
// Reports how long after that end the monitor has stored everything, and
// the events and timeline rows stored, which must match a run at full speed.
void BM_MonitorFollowingAPacedAgent(benchmark::State& state)
{
    const auto lines_per_second = static_cast<double>(state.range(0));
    const auto& output = claude_lines();
    const auto reads = (output.size() + READ_BYTES - 1) / READ_BYTES;
    const auto interval = std::chrono::duration<double>(static_cast<double>(LINES) / lines_per_second /
                                                        static_cast<double>(reads));
    double after_end = 0;
    double worst = 0;
    std::int64_t events = 0;
    std::int64_t timeline = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fixture().fresh_store("paced");
        state.ResumeTiming();
        Host host(*store);
        auto tap = std::make_shared<qm::TerminalOutputTap>();
        std::chrono::steady_clock::time_point ended;
        std::thread writer([&] {
            auto start = std::chrono::steady_clock::now();
            for (std::size_t read = 0; read < reads; ++read) {
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval * read));
                tap->append(std::string_view(output).substr(read * READ_BYTES, READ_BYTES));
            }
            ended = std::chrono::steady_clock::now();
            tap->close();
        });
        std::atomic<bool> stop = false;
        qm::monitor_agent_run(host, qm::RunMonitorInput{"r", "t", std::nullopt, tap}, stop);
        auto stored = std::chrono::steady_clock::now();
        writer.join();
        auto seconds = std::chrono::duration<double>(stored - ended).count();
        after_end += seconds;
        worst = std::max(worst, seconds);
        state.PauseTiming();
        std::tie(events, timeline) = stored_counts(*store);
        store.reset();
        state.ResumeTiming();
    }
    state.counters["stored_after_end_s"] = after_end / static_cast<double>(state.iterations());
    state.counters["worst_after_end_s"] = worst;
    state.counters["events"] = static_cast<double>(events);
    state.counters["timeline_rows"] = static_cast<double>(timeline);
}

// CPU seconds of the ended children (the shell), user and system.
double children_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_Sqlite3ShellInsertingTheSameRowsInOneTransaction(benchmark::State& state)
{
    const double cpu_before = children_cpu_seconds();
    for (auto _ : state) {
        state.PauseTiming();
        auto file = fixture().fresh_file();
        state.ResumeTiming();
        if (!qm::bench::run_sqlite_shell_once(file, fixture().script_path(), false)) {
            state.SkipWithError("the sqlite3 shell failed on the inserts");
            break;
        }
    }
    state.counters["shell_cpu_s"] = (children_cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * LINES));
    state.counters["rows"] = static_cast<double>(fixture().inserts());
}

BENCHMARK(BM_MonitorIngestsRecordedLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MonitorFollowingAPacedAgent)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sqlite3ShellInsertingTheSameRowsInOneTransaction)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
