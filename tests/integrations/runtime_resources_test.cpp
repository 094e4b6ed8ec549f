/*
 * Compares live resource samples with what ps, free and pgrep report, then checks the arithmetic
 * behind them with fixed numbers. Memory changes between two readings, so those checks allow a
 * margin or bracket the sample with a reading on either side. CPU load is worked out from the
 * difference between samples: the first one reads 0, and a test has to do work before the next.
 * The terminal test waits for its processes to settle before it counts them.
 */
#include "common/uuid.h"
#include "integration_fixture.h"
#include "integrations/runtime_resources.h"
#include "platform/resources/process_resources.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace qm {
namespace {

using testing::eventually;

// Returns what the command printed on standard output, with its newlines, or an empty string if it
// could not be started.
std::string shell_output(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    if (pipe)
        ::pclose(pipe);
    return output;
}

// `free -b`'s total and available bytes.
std::pair<std::uint64_t, std::uint64_t> free_bytes()
{
    // The order follows the columns of free, where available is the sixth; the four between it and
    // total are read only to get there.
    unsigned long long total = 0, used = 0, free = 0, shared = 0, cache = 0, available = 0;
    auto text = shell_output("free -b");
    // Skips the heading row so that the scan starts at the label it expects.
    auto line = text.substr(text.find("Mem:"));
    std::sscanf(line.c_str(), "Mem: %llu %llu %llu %llu %llu %llu", &total, &used, &free, &shared, &cache, &available);
    return {total, available};
}

class RuntimeResourcesTest : public testing::IntegrationTest {
protected:
    // A call also sets the baseline for the next CPU figure, so an extra one changes what the
    // following sample measures.
    RuntimeResourceSample sample() { return *read_runtime_resources_command(*services_, {}); }
};

TEST_F(RuntimeResourcesTest, AgreesWithPsAndFree)
{
    auto before = free_bytes();
    auto first = sample();
    auto after = free_bytes();
    EXPECT_EQ(first.app.cpu_percent, 0);
    EXPECT_EQ(first.quillmarrow_cpu_percent, 0);
    // No terminal is running yet, so the application is this process alone and its memory equals
    // the runtime's.
    EXPECT_EQ(first.app.process_count, 1u);
    EXPECT_EQ(first.app.memory_bytes, first.runtime.rss_bytes);
    EXPECT_TRUE(first.terminals.empty());
    EXPECT_EQ(first.runtime.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(first.sampled_at.size(), 24u);

    // Resident memory as ps reports it, within what the process may have
    // grown between the two readings.
    auto ps_rss = std::stoull(shell_output("ps -o rss= -p " + std::to_string(::getpid()))) * 1024;
    // The values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge number.
    auto difference = ps_rss > first.runtime.rss_bytes ? ps_rss - first.runtime.rss_bytes
                                                       : first.runtime.rss_bytes - ps_rss;
    EXPECT_LT(difference, 16u * 1024 * 1024);

    EXPECT_EQ(first.memory.total_bytes, before.first);
    constexpr std::uint64_t SLACK = 512ull * 1024 * 1024;  // a shared machine's memory moves
    // The slack is added on this side, not subtracted on the other, where an unsigned value could
    // wrap below zero.
    EXPECT_GE(first.memory.free_bytes + SLACK, std::min(before.second, after.second));
    EXPECT_LE(first.memory.free_bytes, std::max(before.second, after.second) + SLACK);
    EXPECT_EQ(first.memory.used_bytes, first.memory.total_bytes - first.memory.free_bytes);

    // Busy for a while: the next sample shows it.
    auto start = own_cpu_seconds();
    // volatile keeps the compiler from removing a loop whose result is never used.
    volatile std::uint64_t spin = 0;
    // Measured in CPU time, not elapsed time, so the work is really done even on a loaded machine.
    while (own_cpu_seconds() - start < 0.3)
        spin = spin + 1;
    auto busy = sample();
    EXPECT_GT(busy.app.cpu_percent, 0);
    EXPECT_LE(busy.app.cpu_percent, 100);
}

TEST_F(RuntimeResourcesTest, CountsTheTerminalsProcessGroups)
{
    TerminalLaunchRequest launch;
    launch.terminal_id = new_uuid_v4()->hyphenated();
    launch.workspace_key = workspace_id_;
    launch.tab_id = new_uuid_v4()->hyphenated();
    launch.environment = {{"TERM", "xterm-256color"}, {"LC_ALL", "C"}};
    launch.name = "Bash";
    launch.kind = "bash";
    launch.profile_id = "bash";
    // The shell leaves sleep 60 in the background, and exec turns the shell itself into sleep 61,
    // so the group settles at two processes, not three.
    launch.program = "/bin/sh";
    // Two processes in the terminal's group.
    launch.arguments = {"-c", "sleep 60 & exec sleep 61"};
    launch.working_directory = "/";
    auto started = state_->terminal_registry().start_terminal(launch);
    ASSERT_TRUE(started) << started.error().code;
    ASSERT_TRUE(eventually([&] {
        auto terminals = sample().terminals;
        if (terminals.size() != 1 || !terminals[0].pid || terminals[0].status == "exited")
            return false;
        // pgrep prints one pid per line, so the newlines count the members of the group.
        auto group = shell_output("pgrep -g " + std::to_string(*terminals[0].pid));
        return std::count(group.begin(), group.end(), '\n') == 2;
    }));
    auto taken = sample();
    const auto& terminal = taken.terminals[0];
    EXPECT_EQ(terminal.workspace_id, workspace_id_);
    EXPECT_EQ(terminal.kind, "bash");
    auto group = shell_output("pgrep -g " + std::to_string(*terminal.pid));
    auto members = static_cast<std::uint32_t>(std::count(group.begin(), group.end(), '\n'));
    // The test process itself plus the terminal's group: 1 + 2 = 3.
    EXPECT_EQ(taken.app.process_count, 1 + members);
    EXPECT_GT(taken.app.memory_bytes, taken.runtime.rss_bytes);
    state_->terminal_registry().discard_terminal(terminal.id);
}

TEST(RuntimeResourceMath, PercentagesAndMemory)
{
    CpuSampler sampler;
    // Times are passed in, so the test can move the clock without sleeping.
    auto now = std::chrono::steady_clock::now();
    // The first reading only sets the baseline: 10 CPU seconds at this moment.
    EXPECT_EQ(sample_cpu_percent(sampler, 10, now, 4), 0);
    // 12 - 10 = 2 CPU seconds in one second on 4 processors: 2 / 4 is 50 percent.
    EXPECT_EQ(sample_cpu_percent(sampler, 12, now + std::chrono::seconds(1), 4), 50);
    // 28 CPU seconds in one second would be 700 percent, so the result is capped.
    EXPECT_EQ(sample_cpu_percent(sampler, 40, now + std::chrono::seconds(2), 4), 100);
    // CPU time that falls, here from 40 to 1, gives 0 and not a negative load.
    EXPECT_EQ(sample_cpu_percent(sampler, 1, now + std::chrono::seconds(3), 4), 0);
    // The same moment again: no time has passed to divide by, so the answer is 0.
    EXPECT_EQ(sample_cpu_percent(sampler, 2, now + std::chrono::seconds(3), 4), 0);
    auto memory = memory_sample(1000, 250);
    EXPECT_EQ(memory.used_bytes, 750u);
    EXPECT_EQ(memory.percent, 75);
    // More available than total is cut down to the total, which keeps the used bytes from
    // wrapping.
    EXPECT_EQ(memory_sample(1000, 5000).free_bytes, 1000u);
    EXPECT_EQ(memory_sample(0, 5).total_bytes, 0u);
    // Without MemAvailable there is no result at all.
    EXPECT_FALSE(parse_meminfo("MemTotal: 10 kB\n"));
    // MemAvailable counts, not MemFree, and kB means 1024 bytes: 4 * 1024 = 4096.
    EXPECT_EQ(parse_meminfo("MemTotal:  10 kB\nMemFree: 1 kB\nMemAvailable:  4 kB\n")->available_bytes, 4096u);
}

}  // namespace
}  // namespace qm
