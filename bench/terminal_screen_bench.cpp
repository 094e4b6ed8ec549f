// The phone's terminal screen: rendering what a terminal retains (its last
// 80,000 bytes) after it printed 10 MB of mixed output, rendering all 10 MB
// for comparison, and tmux replaying the same 10 MB into a pane of the same
// size until it has drawn them (tmux 3.3, private server, wall time).

#include "companion/terminal_screen.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr std::size_t TEN_MB = 10 * 1024 * 1024;
constexpr std::size_t RETAINED = 80'000;
constexpr std::size_t COLUMNS = 120;
constexpr std::size_t ROWS = 40;

// Build logs with colours, progress redraws, cursor movement, a full-screen
// repaint on the alternate screen now and then, and wide characters.
const std::string& mixed_output()
{
    static const std::string output = [] {
        std::string out;
        out.reserve(TEN_MB + 4096);
        for (unsigned i = 0; out.size() < TEN_MB; ++i) {
            out += "\x1b[32m[build]\x1b[0m compiling module " + std::to_string(i) +
                   " of the workspace \xe6\x9e\x84\xe5\xbb\xba\r\n";
            if (i % 7 == 0)
                for (int p = 0; p <= 100; p += 25)
                    out += "\rprogress " + std::to_string(p) + "% \x1b[K";
            if (i % 11 == 0)
                out += "\r\n\x1b[2A\x1b[5Cfix\x1b[1B\r\n";
            if (i % 997 == 0)
                out += "\x1b[?1049h\x1b[H\x1b[2Jeditor screen\x1b[10;4Hline\x1b[?1049l";
        }
        return out;
    }();
    return output;
}

void TmuxReplaysTenMegabytes(benchmark::State& state)
{
    auto folder = std::filesystem::temp_directory_path() / ("qm-screen-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto file = folder / "output.bin";
    std::ofstream(file, std::ios::binary) << mixed_output();
    int round = 0;
    for (auto _ : state) {
        // A fresh socket each round: the last round's server may still be
        // going away on its own.
        auto socket = (folder / ("tmux-" + std::to_string(round++) + ".sock")).string();
        std::string replay = "tmux -S " + socket + " -f /dev/null new-session -d -x " + std::to_string(COLUMNS) +
                             " -y " + std::to_string(ROWS) + " 'stty -onlcr -echo; cat " + file.string() +
                             "; tmux -S " + socket + " wait-for -S done; sleep 1000' && tmux -S " + socket +
                             " wait-for done && tmux -S " + socket + " capture-pane -p > /dev/null; tmux -S " + socket +
                             " kill-server";
        if (std::system(replay.c_str()) != 0)
            state.SkipWithError("tmux failed");
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(TmuxReplaysTenMegabytes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void RenderRetainedOutput(benchmark::State& state)
{
    const auto& output = mixed_output();
    std::string_view retained = std::string_view(output).substr(output.size() - RETAINED);
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::companion::render_terminal_screen(retained, COLUMNS, ROWS));
}
BENCHMARK(RenderRetainedOutput)->Unit(benchmark::kMillisecond);

void RenderAllTenMegabytes(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::companion::render_terminal_screen(mixed_output(), COLUMNS, ROWS));
}
BENCHMARK(RenderAllTenMegabytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
