// Detection of every agent program on PATH, with a cold and a warm discovery
// cache, next to a plain PATH search for the same program names by one
// shell (`command -v`, the shell's start included).
//
// PATH is the application's completed form: a folder of fake agents (three
// of the fifteen installed) among the usual tool folders.

#include "agents/agent_detection.h"
#include "agents/agent_kind.h"
#include "process/process.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace qm;

struct BenchPath {
    fs::path root;
    std::string names;

    BenchPath()
    {
        root = fs::temp_directory_path() / ("qm-detect-bench-" + std::to_string(::getpid()));
        fs::create_directories(root / "bin");
        for (const char* program : {"codex", "claude", "opencode"}) {
            auto path = root / "bin" / program;
            std::ofstream(path) << "#!/bin/sh\n";
            fs::permissions(path, fs::perms::owner_all);
        }
        std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
        std::string path = (root / "bin").string();
        for (const char* tool : {"/.local/bin", "/.grok/bin", "/.opencode/bin", "/.cursor/bin", "/.cargo/bin",
                                 "/.bun/bin", "/.volta/bin", "/.npm-global/bin"})
            path += ":" + home + tool;
        path += ":/usr/local/bin:/usr/local/sbin:/usr/bin:/bin:/usr/sbin:/sbin";
        ::setenv("PATH", path.c_str(), 1);
        for (const auto& adapter : agent_cli_manifest())
            names += (names.empty() ? "" : " ") + std::string(adapter.executable);
    }
    ~BenchPath()
    {
        std::error_code error;
        fs::remove_all(root, error);
    }
};

BenchPath& bench_path()
{
    static BenchPath path;
    return path;
}

void BM_DetectAgentsColdCache(benchmark::State& state)
{
    bench_path();
    for (auto _ : state) {
        clear_discovery_cache();
        benchmark::DoNotOptimize(detect_agent_clis());
    }
}
BENCHMARK(BM_DetectAgentsColdCache)->Unit(benchmark::kMicrosecond);

void BM_DetectAgentsWarmCache(benchmark::State& state)
{
    bench_path();
    clear_discovery_cache();
    detect_agent_clis();
    for (auto _ : state)
        benchmark::DoNotOptimize(detect_agent_clis());
}
BENCHMARK(BM_DetectAgentsWarmCache)->Unit(benchmark::kMicrosecond);

void BM_ShellCommandV(benchmark::State& state)
{
    const auto& names = bench_path().names;
    auto request = process_request_new(fs::temp_directory_path());
    for (auto _ : state) {
        auto output = run_process("/bin/sh", {"-c", "for n in " + names + "; do command -v \"$n\"; done; true"},
                                  request, new_cancel_flag());
        if (!output || output->stdout_text.find("/codex") == std::string::npos)
            state.SkipWithError("command -v did not run");
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_ShellCommandV)->Unit(benchmark::kMicrosecond);

// The shell's start alone, to tell the search from the start in the figure
// above.
void BM_ShellStartOnly(benchmark::State& state)
{
    bench_path();
    auto request = process_request_new(fs::temp_directory_path());
    for (auto _ : state)
        benchmark::DoNotOptimize(run_process("/bin/sh", {"-c", "true"}, request, new_cancel_flag()));
}
BENCHMARK(BM_ShellStartOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
