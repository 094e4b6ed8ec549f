// Memory and threads of live thread runtimes: twenty Codex threads, each with
// its runtime thread, app server and reader threads, established and idle;
// then all of them stopped. Reports this process's thread count and resident
// memory before, with the runtimes live, and after they stopped (the last two
// should match the first). The app server is the fake one of the tests.
//
//   build/bench/thread_runtimes_bench [--benchmark_repetitions=3]

#include "storage/database.h"
#include "storage/store.h"
#include "thread_runtimes/runtime_manager.h"
#include "threads/thread_events.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

const fs::path FAKE_CODEX = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "thread_runtimes" / "fake-codex";
constexpr int THREADS = 20;

// Reads one number from a line such as "VmRSS:   12345 kB": strtol skips the blanks after the name
// and stops at the unit, giving 12345. Callers pass the colon as well, so a longer field name with
// the same start cannot match. Gives -1 if no line matches or the file cannot be read.
long status_field(const char* name)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name, 0) == 0)
            return std::strtol(line.c_str() + std::string(name).size(), nullptr, 10);
    return -1;
}

// Tests the condition before looking at the clock or sleeping, so one that already holds returns
// at once. Gives up after about 120 seconds; the steady clock keeps changes of the system time out
// of that limit.
bool wait_until(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void BM_TwentyLiveThreadRuntimes(benchmark::State& state)
{
    fs::path data = fs::temp_directory_path() / ("qm-thread-bench-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so the store starts empty.
    fs::remove_all(data);
    fs::create_directories(data);
    auto store = qm::open_store(data);
    if (!store) {
        state.SkipWithError("store");
        return;
    }
    auto database = store->database;
    {
        // The inner block releases the storage guard before the database is handed to the calls
        // further down.
        auto storage = qm::lock_storage(*database);
        if (!storage || !(*storage)->execute("INSERT INTO workspaces (id, path, name, branch, head_commit, "
                                             "last_opened_at) VALUES ('w', '/w', 'w', 'm', 'c', 'x')")) {
            state.SkipWithError("workspace");
            return;
        }
    }
    fs::path repo = data / "repo";
    // The identity is given on the command line so the commit works without any git configuration.
    // The empty commit gives the worktrees below something to start from.
    std::string setup = "git init -q -b main " + repo.string() + " && git -C " + repo.string() +
                        " -c user.name=b -c user.email=b@b commit -q --allow-empty -m init";
    if (std::system(setup.c_str()) != 0) {
        state.SkipWithError("git");
        return;
    }
    std::vector<qm::WorkspaceThread> threads;
    for (int i = 0; i < THREADS; ++i) {
        // 36 characters and the terminator: thread 7 becomes 00000007-0000-4000-8000-000000000000.
        char id[37];
        std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
        qm::WorkspaceThread thread;
        thread.id = id;
        thread.workspace_id = "w";
        thread.tab_id = "t";
        thread.title = "New thread";
        thread.branch_name = "quillmarrow/bench/t" + std::to_string(i);
        thread.worktree_path = (data / "worktrees" / "w" / id / "codex").string();
        thread.base_commit = "c";
        thread.created_at = thread.updated_at = "2026-01-01T00:00:00.000Z";
        // Only the parent is made here; git creates the last directory, "codex", itself.
        fs::create_directories(fs::path(thread.worktree_path).parent_path());
        // Each thread gets its own branch, as git refuses to check out one branch in two
        // worktrees.
        std::string add = "git -C " + repo.string() + " worktree add -q -b " + thread.branch_name + " " +
                          thread.worktree_path;
        // The row is inserted only once its worktree exists.
        if (std::system(add.c_str()) != 0 || !qm::insert_workspace_thread(*database, thread)) {
            state.SkipWithError("thread");
            return;
        }
        threads.push_back(thread);
    }

    // Captured by reference and overwritten by each cycle, so the values of the last one remain
    // for the counters.
    double threads_before = 0, threads_live = 0, threads_after = 0, rss_before = 0, rss_live = 0, rss_after = 0;
    // One cycle: the runtimes started and settled, then stopped. The first
    // cycle warms what stays loaded for good (code pages, the store's cache,
    // the allocator's arenas); the third is the one reported.
    auto cycle = [&]() -> bool {
        // The baseline is taken anew in each cycle, before the manager exists. The third therefore
        // already includes whatever the first two left loaded.
        threads_before = status_field("Threads:");
        rss_before = status_field("VmRSS:");
        qm::ThreadRuntimeServices services;
        services.data_directory = data;
        services.database = database;
        auto manager = std::make_unique<qm::WorkspaceThreadManager>(services);
        // Puts each thread back to its starting state. Without the status change, the idle status
        // and final "Turn completed" event of the previous cycle would satisfy the wait below
        // before the new runtimes had done anything.
        for (auto& thread : threads) {
            (void)qm::set_workspace_thread_provider_session(*database, thread.id, std::nullopt);
            (void)qm::set_workspace_thread_status(*database, thread.id, qm::WorkspaceThreadStatus::starting);
            (void)manager->dispatch_thread_turn(qm::ThreadTurn{thread, FAKE_CODEX.string(), "hello", {}, {}, {}});
        }
        // Settled means that every thread is idle and its newest event is the completed turn; a
        // single thread that lags makes the whole check run again.
        bool all_idle = wait_until([&] {
            for (auto& thread : threads) {
                auto page = qm::load_workspace_thread_page(*database, thread.id, std::nullopt, 500);
                if (!page || page->thread.status != qm::WorkspaceThreadStatus::idle || page->events.empty() ||
                    page->events.back().title != "Turn completed")
                    return false;
            }
            return true;
        });
        if (!all_idle)
            return false;
        threads_live = status_field("Threads:");
        rss_live = status_field("VmRSS:");
        // Must follow the live readings. The manager is then destroyed as well, so that its own
        // memory is not counted in the readings after the stop.
        manager->shutdown_all(std::chrono::seconds(30));
        manager.reset();
        // Reader threads end once their pipes close.
        wait_until([&] { return status_field("Threads:") <= threads_before; });
        // Taken even if the wait above ran out of time; threads that did not end then show up as a
        // higher count.
        threads_after = status_field("Threads:");
        rss_after = status_field("VmRSS:");
        return true;
    };
    // The single timed iteration covers all three cycles, so the reported time is their sum, while
    // the counters describe the third alone. The first cycle that fails ends the benchmark.
    for (auto _ : state) {
        if (!cycle() || !cycle() || !cycle()) {
            state.SkipWithError("runtimes did not settle");
            return;
        }
    }
    state.counters["threads_before"] = threads_before;
    state.counters["threads_live"] = threads_live;
    state.counters["threads_after"] = threads_after;
    state.counters["rss_kib_before"] = rss_before;
    state.counters["rss_kib_live"] = rss_live;
    state.counters["rss_kib_after"] = rss_after;
    fs::remove_all(data);
}
BENCHMARK(BM_TwentyLiveThreadRuntimes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
