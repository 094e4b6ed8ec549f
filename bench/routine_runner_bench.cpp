// One pass of the routine runner over 10,000 routines of which 100 are due,
// with a history of finished runs and 100 launches in flight, apart from the
// launches themselves: the runner here has no thread services, so each due
// routine is rescheduled without a run (what it does when it cannot launch).
// Every iteration makes the same 100 routines due again first.

#include "app_state/application_state.h"
#include "routine_runner/routine_runner.h"
#include "storage/database.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// The due routines are picked every ROUTINES / DUE rows, here every 100th, so ROUTINES must not be
// smaller than DUE.
constexpr int ROUTINES = 10'000;
constexpr int DUE = 100;
constexpr int IN_FLIGHT = 100;
constexpr int HISTORY_ROUTINES = 500;
constexpr int RUNS_EACH = 20;  // 10,000 finished runs

// A fixed time instead of the clock, so the same rows are due whatever day the benchmark runs. The
// stored times below are chosen around it.
const qm::SystemTime NOW = qm::parse_rfc3339("2026-05-04T10:00:00+00:00")->time;

void must(const qm::Result<void, qm::StorageError>& result)
{
    if (!result)
        throw std::runtime_error(result.error().debug_string());
}

// id_of("0000aaaa", 300) gives "0000aaaa-012c-4000-8000-000000000300". The hex group wraps at
// 65,536, so the decimal tail is what keeps ids unique. With an eight-character prefix the text
// has 36 characters and fits the buffer.
std::string id_of(const char* prefix, int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "%s-%04x-4000-8000-%012d", prefix, n % 0x10000, n);
    return text;
}

// Binds every value as text, counting parameters from 1 as SQLite does. The statement is cached by
// its SQL, so callers pass changing values as parameters and keep the text constant.
void run(qm::Connection& connection, const std::string& sql, const std::vector<std::string>& values)
{
    auto statement = connection.prepare_cached(sql);
    if (!statement)
        throw std::runtime_error(statement.error().debug_string());
    for (std::size_t i = 0; i < values.size(); ++i)
        statement->bind(static_cast<int>(i + 1), values[i]);
    must(statement->run());
}

struct Store {
    fs::path folder;
    // Optional so that the destructor can close the store before it deletes the folder.
    std::optional<qm::ApplicationState> state;

    Store()
    {
        char pattern[] = "/tmp/qm-routine-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        auto opened = qm::open_application_state(folder / "data");
        if (!opened)
            throw std::runtime_error(opened.error().debug_string());
        state.emplace(std::move(*opened));
        auto guard = qm::lock_storage(state->database());
        if (!guard)
            throw std::runtime_error(guard.error().debug_string());
        // One transaction for about 30,000 rows; a commit per insert would make the setup far
        // slower.
        must(qm::with_transaction(**guard, [&](qm::Connection& c) -> qm::Result<void, qm::StorageError> {
            run(c,
                "INSERT INTO workspaces (id, path, name, branch, head_commit, last_opened_at) "
                "VALUES ('w', '/tmp/w', 'Work', 'main', 'abc', 'now')",
                {});
            // Every routine starts out due on the day after NOW; make_due later moves the chosen
            // ones back. Odd rows are daily, even rows run at an interval.
            for (int i = 0; i < ROUTINES; ++i) {
                auto id = id_of("0000aaaa", i);
                run(c,
                    "INSERT INTO routines (id, name, prompt, workspace_id, agent, schedule_kind, schedule_value, "
                    "timezone, next_fire_at, created_at, updated_at) VALUES (?, ?, 'Check the build', 'w', 'codex', "
                    "?, ?, 'Europe/Berlin', '2026-05-05T08:00:00+00:00', 'c', 'u')",
                    {id, "Routine " + std::to_string(i), i % 2 ? "daily" : "interval", i % 2 ? "07:30" : "120"});
                run(c,
                    "INSERT INTO capability_bindings (id, capability_kind, capability_id, target_kind, target_id, "
                    "created_at) VALUES (?, 'skill', 'skill-1', 'routine', ?, 'c')",
                    {id_of("0000bbbb", i), id});
            }
            // These runs belong to routines 9999 down to 9900, and started 30 seconds before NOW.
            // Routine 9900 is also among the due ones.
            for (int i = 0; i < IN_FLIGHT; ++i)
                run(c,
                    "INSERT INTO routine_runs (id, routine_id, scheduled_at, started_at, status, trigger_reason, "
                    "created_at) VALUES (?, ?, 'c', '2026-05-04T09:59:30+00:00', 'starting', 'schedule', ?)",
                    {id_of("0000cccc", i), id_of("0000aaaa", ROUTINES - 1 - i), "2026-05-04T09:59:30+00:00"});
            // History goes to the first 500 routines, 20 runs each, dated May 1 to 3. The number r
            // * RUNS_EACH + n keeps ids distinct: r = 3 and n = 7 give 67.
            for (int r = 0; r < HISTORY_ROUTINES; ++r)
                for (int n = 0; n < RUNS_EACH; ++n)
                    run(c,
                        "INSERT INTO routine_runs (id, routine_id, scheduled_at, status, trigger_reason, "
                        "created_at) VALUES (?, ?, 'c', 'completed', 'schedule', ?)",
                        {id_of("0000dddd", r * RUNS_EACH + n), id_of("0000aaaa", r),
                         "2026-05-0" + std::to_string(1 + n % 3) + "T10:00:00+00:00"});
            return {};
        }));
    }

    ~Store()
    {
        state.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Sets rows 0, 100, 200 up to 9900 to ten seconds before NOW. A pass moves them into the
    // future, so without this call the next pass would find nothing due. All of them are even
    // rows, hence interval routines.
    void make_due()
    {
        auto guard = qm::lock_storage(state->database());
        must(qm::with_transaction(**guard, [&](qm::Connection& c) -> qm::Result<void, qm::StorageError> {
            for (int i = 0; i < DUE; ++i)
                run(c, "UPDATE routines SET next_fire_at='2026-05-04T09:59:50+00:00' WHERE id=?",
                    {id_of("0000aaaa", i * (ROUTINES / DUE))});
            return {};
        }));
    }
};

void BM_RunnerPass(benchmark::State& bench)
{
    Store store;
    qm::RoutineRunner runner(
        std::make_shared<qm::RoutineServices>(qm::RoutineServices{*store.state, nullptr, nullptr}));
    for (auto _ : bench) {
        // Timing is paused so that the 100 updates and their commit are not counted as part of the
        // pass.
        bench.PauseTiming();
        store.make_due();
        bench.ResumeTiming();
        runner.run_one_pass(NOW);
    }
    auto guard = qm::lock_storage(store.state->database());
    auto left = (*guard)->prepare("SELECT COUNT(*) FROM routines WHERE next_fire_at <= '2026-05-04T10:00:00+00:00'");
    // Checks the rows after the last pass. The times are compared as text, which works because
    // they share one format and offset. A failed query or a missing value also counts as an error,
    // through the fallback of -1.
    if (!left || !left->step() || left->int64(0).value_or(-1) != 0)
        bench.SkipWithError("a due routine was not rescheduled");
}
BENCHMARK(BM_RunnerPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
