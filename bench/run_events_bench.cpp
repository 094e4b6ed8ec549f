// Agent output to canonical events: 50,000 recorded lines of Claude and of
// Codex through framing, parsing, redaction and conversion, fed in 4 KiB
// reads as a run's monitor receives them; and one 1 MiB value arriving in
// 4 KiB reads, which the framing must read in linear time.
//
// `run_events_bench --write-lines DIR` writes the same lines to
// DIR/claude.jsonl and DIR/codex.jsonl for comparison with other tools
// (bench/run_events_vs_jq.sh).

#include "run_events/output_framing.h"

#include "recorded_agent_lines.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qm::AgentKind;

using qm::bench::claude_lines;
using qm::bench::codex_lines;
using qm::bench::LINES;
using qm::bench::READ_BYTES;

void feed_all(benchmark::State& state, AgentKind agent, const std::string& output)
{
    std::size_t events = 0;
    for (auto _ : state) {
        qm::ProviderStreamState stream(agent);
        for (std::size_t at = 0; at < output.size(); at += READ_BYTES)
            events += qm::feed_provider_output(stream, std::string_view(output).substr(at, READ_BYTES), "run",
                                               "2026-12-12T08:31:15.123Z")
                          .size();
        events += qm::finish_provider_output(stream, "run", "2026-12-12T08:31:15.123Z").size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * LINES));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
    state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

void BM_ClaudeRecordedLines(benchmark::State& state) { feed_all(state, AgentKind::claude, claude_lines()); }
void BM_CodexRecordedLines(benchmark::State& state) { feed_all(state, AgentKind::codex, codex_lines()); }

// One value of `size` bytes in 4 KiB reads: time per byte stays flat as the
// value grows when the framing resumes its scan instead of starting over.
void BM_LargeValueInReads(benchmark::State& state)
{
    auto size = static_cast<std::size_t>(state.range(0));
    std::string value = R"({"type":"item.completed","item":{"id":"big","type":"agent_message","text":")" +
                        std::string(size, 'x') + "\"}}\n";
    for (auto _ : state) {
        qm::ProviderStreamState stream(AgentKind::codex);
        std::size_t events = 0;
        for (std::size_t at = 0; at < value.size(); at += READ_BYTES)
            events +=
                qm::feed_provider_output(stream, std::string_view(value).substr(at, READ_BYTES), "run", "t").size();
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}

BENCHMARK(BM_ClaudeRecordedLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodexRecordedLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeValueInReads)->Arg(64 << 10)->Arg(256 << 10)->Arg(1000 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--write-lines") == 0) {
        std::filesystem::path dir = argv[2];
        std::ofstream(dir / "claude.jsonl", std::ios::binary) << claude_lines();
        std::ofstream(dir / "codex.jsonl", std::ios::binary) << codex_lines();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
