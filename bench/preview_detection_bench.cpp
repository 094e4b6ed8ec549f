// Run preview detection over a monorepo of 5,000 packages: with the most
// changed paths the detection accepts (2,048), spread over the packages, and
// with 100,000 changed paths (refused by the input limit before any work).
// Also the candidate ranking alone at several sizes, to see that it grows
// linearly.

#include "previews/run_preview_detection.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path& monorepo()
{
    static const fs::path root = [] {
        fs::path folder = fs::temp_directory_path() / ("qm-preview-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        std::ofstream(folder / "package.json") << R"({"packageManager":"pnpm@9.0.0","scripts":{"build":"x"}})";
        for (int i = 0; i < 5000; ++i) {
            fs::path package = folder / "packages" / ("pkg-" + std::to_string(i));
            fs::create_directories(package / "src");
            std::ofstream(package / "package.json") << R"({"scripts":{"build":"x"}})";
        }
        return folder;
    }();
    return root;
}

std::vector<std::string> changed_paths(std::size_t count)
{
    std::vector<std::string> paths;
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        paths.push_back("packages/pkg-" + std::to_string(i % 5000) + "/src/file-" + std::to_string(i) + ".ts");
    return paths;
}

void BM_DetectPreviewCommand(benchmark::State& state)
{
    const auto& root = monorepo();
    auto paths = changed_paths(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::detect_preview_command(root.string(), paths, "apps/web and packages/ui"));
}
BENCHMARK(BM_DetectPreviewCommand)->Arg(2048)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_FindStaticPreviewRoot(benchmark::State& state)
{
    const auto& root = monorepo();
    auto paths = changed_paths(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::find_static_preview_root(root.string(), paths, ""));
}
BENCHMARK(BM_FindStaticPreviewRoot)->Arg(2048)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_CollectCandidates(benchmark::State& state)
{
    auto paths = changed_paths(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::collect_preview_app_candidates(paths, ""));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CollectCandidates)->RangeMultiplier(2)->Range(256, 2048)->Complexity();

}  // namespace

BENCHMARK_MAIN();
