// Throughput of a terminal: 256 MiB through `cat` in a registry terminal
// (reader thread, UTF-8 decoding, retained-output trimming, prompt scan and
// wake-ups), next to a bare read loop on the same kind of pseudo-terminal.

#include "common/uuid.h"
#include "pty/pty.h"
#include "terminals/terminal.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// 268,435,456 bytes, a whole multiple of the 128-byte line written below, so the file comes out at
// exactly this size.
constexpr std::size_t PAYLOAD_BYTES = 256u * 1024 * 1024;

// One 256 MiB file of text lines, made once per run.
const std::filesystem::path& payload_file()
{
    // Written on the first call only, which both benchmarks make before their timed loop. Later
    // calls return the same path, and the process id in it keeps simultaneous runs apart.
    static const std::filesystem::path path = [] {
        auto file = std::filesystem::temp_directory_path() / ("qm-terminal-bench-" + std::to_string(::getpid()));
        std::ofstream out(file, std::ios::binary);
        // 127 characters and the newline make 128 bytes, so 2,097,152 writes end exactly on
        // PAYLOAD_BYTES.
        std::string line(127, 'q');
        line += '\n';
        for (std::size_t written = 0; written < PAYLOAD_BYTES; written += line.size())
            out.write(line.data(), static_cast<std::streamsize>(line.size()));
        return file;
    }();
    return path;
}

// Removes the payload when main's local goes out of scope. The error_code overload keeps a failed
// removal from throwing out of a destructor.
struct RemovePayload {
    ~RemovePayload()
    {
        std::error_code ignored;
        std::filesystem::remove(payload_file(), ignored);
    }
};

std::map<std::string, std::string> bench_environment()
{
    // Spelled out rather than inherited, so both benchmarks start cat under the same conditions
    // whatever shell launched them.
    return {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LC_ALL", "C"}};
}

void BM_RegistryTerminalCat(benchmark::State& state)
{
    const auto& file = payload_file();
    for (auto _ : state) {
        // A new registry each round, so no terminal of an earlier round is carried along. Building
        // and destroying it happens inside the timed loop.
        qm::TerminalRegistry registry;
        qm::TerminalLaunchRequest request;
        request.terminal_id = qm::new_uuid_v4()->hyphenated();
        request.workspace_key = "bench";
        request.tab_id = qm::new_uuid_v4()->hyphenated();
        request.name = "cat";
        request.kind = "bash";
        request.profile_id = "bash";
        request.program = "/bin/cat";
        request.arguments = {file.string()};
        request.working_directory = "/";
        request.environment = bench_environment();
        if (!registry.start_terminal(request)) {
            state.SkipWithError("the terminal did not start");
            return;
        }
        for (;;) {
            // Polled for the status alone; the output itself is not used here. With a sleep of 5
            // ms between polls, a round can end about that much after the exit became visible,
            // which is little next to 256 MiB of output.
            auto read = registry.read_terminal_output(request.terminal_id, UINT64_MAX, 0);
            if (read.status == qm::TerminalStatus::exited) {
                benchmark::DoNotOptimize(read.offset);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Counts the file's bytes, not those received, so newline translation in the terminal does not
    // change the rate. Three rounds report 805,306,368 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAYLOAD_BYTES));
}

// The same pseudo-terminal kind read by blocking read() calls on the primary
// side: the ceiling that the kernel's terminal layer sets.
void BM_BarePtyReadLoop(benchmark::State& state)
{
    const auto& file = payload_file();
    for (auto _ : state) {
        int primary = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        // The order matters: the secondary side can be opened by name only after grantpt and
        // unlockpt have succeeded.
        if (primary < 0 || ::grantpt(primary) != 0 || ::unlockpt(primary) != 0 ||
            ::ptsname_r(primary, name, sizeof name) != 0) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        // A second descriptor for the same primary side, because the pair takes ownership of the
        // first. The loop below reads through this one directly, without going through PtyMaster.
        qm::UniqueFd bare(::fcntl(primary, F_DUPFD_CLOEXEC, 0));
        qm::pty::PtyPair pair{std::make_unique<qm::pty::PtyMaster>(qm::UniqueFd(primary)),
                              qm::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC))};
        auto child =
            qm::pty::spawn_command(pair, qm::pty::CommandSpec{"/bin/cat", {file.string()}, bench_environment(), "/"});
        if (!child) {
            state.SkipWithError("cat did not start");
            return;
        }
        std::array<char, 8192> buffer;
        std::size_t total = 0;
        // On Linux, reading the primary side fails with EIO once nobody holds the secondary side
        // open, so an error is the normal end here. Only EINTR is retried.
        for (;;) {
            auto got = ::read(bare.get(), buffer.data(), buffer.size());
            if (got > 0)
                total += static_cast<std::size_t>(got);
            else if (got < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        benchmark::DoNotOptimize(total);
        (void)child->wait();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * PAYLOAD_BYTES));
}

// Wall time, since the work is done by cat and other threads, which this thread's CPU time would
// miss.
BENCHMARK(BM_RegistryTerminalCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BarePtyReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    // Declared before the early return below, so the payload is cleaned up on that path too.
    RemovePayload cleanup;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
