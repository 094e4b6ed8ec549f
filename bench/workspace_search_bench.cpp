// The workspace search walk on a large tree, with the per-search limits
// lifted so that the whole tree is walked and read (the command limits stop
// after 5000 files). The tree is QUILLMARROW_SEARCH_TREE when set (see
// bench/workspace_search_bench.sh, which also times ripgrep on it), else a
// small generated one. The content query is QUILLMARROW_SEARCH_QUERY (default
// "quillneedle"), the file-name query QUILLMARROW_SEARCH_FILES_QUERY (default
// "needle").

#include "workspace_files/search_engine.h"
#include "workspace_files/workspace_paths.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path tree()
{
    if (const char* given = std::getenv("QUILLMARROW_SEARCH_TREE"))
        return given;
    static fs::path made = [] {
        auto root = fs::temp_directory_path() / "qm-search-bench-small";
        if (!fs::exists(root / ".done")) {
            for (int d = 0; d < 20; ++d) {
                fs::create_directories(root / ("d" + std::to_string(d)));
                for (int f = 0; f < 50; ++f) {
                    std::ofstream out(root / ("d" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt"));
                    for (int line = 0; line < 200; ++line)
                        out << "let value_" << line << " = compute(" << f << ", " << d << "); // some text\n";
                    if (f == 7)
                        out << "QuillNeedle here\n";
                    if (f == 9)
                        std::ofstream(root / ("d" + std::to_string(d)) / "needle.rs") << "x\n";
                }
            }
            std::ofstream(root / ".done") << "";
        }
        return root;
    }();
    return made;
}

std::string query(qm::WorkspaceSearchMode mode)
{
    bool content = mode == qm::WorkspaceSearchMode::Content;
    const char* given = std::getenv(content ? "QUILLMARROW_SEARCH_QUERY" : "QUILLMARROW_SEARCH_FILES_QUERY");
    return given ? given : content ? "quillneedle" : "needle";
}

qm::SearchLimits unlimited()
{
    constexpr auto many = std::numeric_limits<std::size_t>::max();
    return qm::SearchLimits{many, many, 1024 * 1024, std::numeric_limits<std::uint64_t>::max()};
}

void run(benchmark::State& state, qm::WorkspaceSearchMode mode)
{
    auto root = qm::canonical_workspace_root(tree()).value();
    auto text = query(mode);
    std::size_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        auto walk = qm::search_workspace_tree(
            root, text, mode, [] { return false; },
            [&](qm::WorkspaceSearchResult&&) {
                ++hits;
                return true;
            },
            unlimited());
        benchmark::DoNotOptimize(walk);
    }
    state.counters["hits"] = static_cast<double>(hits);
}

void BM_ContentSearch(benchmark::State& state) { run(state, qm::WorkspaceSearchMode::Content); }
void BM_FileNameSearch(benchmark::State& state) { run(state, qm::WorkspaceSearchMode::Files); }

BENCHMARK(BM_ContentSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileNameSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
