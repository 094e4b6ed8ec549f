// A full repository index of a tree: a fresh store, one worker, timed from
// its start until its first scan is "ready" (every file read twice, parsed,
// and its rows written), with the allocator limited as the application
// limits it; CPU time is the whole process's. The tree is QUILLMARROW_INDEX_TREE when set (see
// bench/repository_index_bench.sh, which also times `ctags -R` on it), else a
// small generated one.

#include "app_state/application_state.h"
#include "index/repository_index.h"
#include "platform/resources/process_resources.h"
#include "storage/database.h"
#include "workspaces/workspace_storage.h"

#include <benchmark/benchmark.h>
#include <boost/json/array.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

fs::path tree()
{
    if (const char* given = std::getenv("QUILLMARROW_INDEX_TREE"))
        return fs::canonical(given);
    static fs::path made = [] {
        auto root = fs::temp_directory_path() / "qm-index-bench-small";
        if (!fs::exists(root / ".done")) {
            for (int d = 0; d < 10; ++d) {
                fs::create_directories(root / ("d" + std::to_string(d)));
                for (int f = 0; f < 50; ++f) {
                    std::ofstream rs(root / ("d" + std::to_string(d)) / ("m" + std::to_string(f) + ".rs"));
                    rs << "use std::collections::HashMap;\n";
                    for (int i = 0; i < 40; ++i)
                        rs << "pub fn item_" << i << "(x: u32) -> u32 { x + " << i << " }\n";
                    std::ofstream ts(root / ("d" + std::to_string(d)) / ("m" + std::to_string(f) + ".ts"));
                    ts << "import { a } from './a';\n";
                    for (int i = 0; i < 20; ++i)
                        ts << "export class Item" << i << " { run(): number { return " << i << "; } }\n";
                }
            }
            std::ofstream(root / ".done") << "";
        }
        return fs::canonical(root);
    }();
    return made;
}

// QUILLMARROW_INDEX_ITERATIONS when set (the script interleaves single runs
// with ctags), else 3.
int iterations()
{
    const char* given = std::getenv("QUILLMARROW_INDEX_ITERATIONS");
    int count = given ? std::atoi(given) : 0;
    return count > 0 ? count : 3;
}

void BM_FullRepositoryIndex(benchmark::State& bench)
{
    auto root = tree();
    std::size_t files = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        auto data = fs::temp_directory_path() / ("qm-index-bench-data-" + std::to_string(::getpid()));
        fs::remove_all(data);
        auto state = qm::open_application_state(data);
        if (!state) {
            bench.SkipWithError("the store could not be opened");
            return;
        }
        qm::StoredWorkspaceRow row;
        row.id = "bench";
        row.path = root.string();
        row.name = "bench";
        row.tabs = boost::json::array{};
        row.last_opened_at = "2025-01-01T00:00:00Z";
        row.is_visible = true;
        if (!qm::upsert_workspace_row(state->database(), row)) {
            bench.SkipWithError("the workspace could not be stored");
            return;
        }
        qm::RepositoryIndexOptions options;
        options.watch_files = false;
        qm::RepositoryIndex index(state->shared_database(), options);
        bench.ResumeTiming();

        if (!index.start("bench")) {
            bench.SkipWithError("the worker could not start");
            return;
        }
        auto worker = *index.find("bench");
        while (worker->status() != qm::WorkspaceIndexStatus::Ready &&
               worker->status() != qm::WorkspaceIndexStatus::Error)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        bench.PauseTiming();
        auto counts = worker->read_state();
        (void)counts;
        index.shutdown();
        {
            auto guard = qm::lock_storage(state->database());
            auto count = (*guard)->prepare("SELECT COUNT(*) FROM workspace_index_files");
            if (count && *count->step())
                files = static_cast<std::size_t>(*count->int64(0));
        }
        fs::remove_all(data);
        bench.ResumeTiming();
    }
    bench.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_FullRepositoryIndex)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(iterations());

}  // namespace

int main(int argc, char** argv)
{
    // As the application does before its first thread.
    qm::limit_allocator_arenas(qm::APPLICATION_MALLOC_ARENAS);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
