// What the command bridge of the shipped executable adds to a call, measured
// against a tiny HTTP server in plain C (bridge_tiny_http_server.c) with the
// same keep-alive client, and how long one large body holds other calls up.
//
//   bridge_roundtrip_bench [--rounds N] [--calls N] [--large-mb N] [--perf-calls N]
//
// Starts the tiny server and the executable (QUILLMARROW_BRIDGE_BENCH_BEFORE
// may name a second executable, an earlier build, measured alongside), each
// on a temporary data folder, and in interleaved rounds times `--calls`
// round trips of a trivial synchronous command, a trivial asynchronous
// command and the tiny server's fixed reply, all on one keep-alive
// connection per target. Then, per executable and round, one call with a
// large JSON body (many small objects) while a second connection keeps
// calling the synchronous command: the longest of those calls is the
// hold-up. Prints every round, the medians, the ratio to the tiny server
// within each round and the load average.
//
// With --perf-calls, `perf stat` then counts, per target, what N calls of the
// synchronous command cost the server: instructions (where the machine has
// the counter), context switches and CPU time per call, the figures that
// the machine's load does not distort.

#include "bridge_bench_client.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qm::bench;

constexpr std::string_view SYNC_COMMAND = "phase_five_cancel_workspace_search";
constexpr std::string_view ASYNC_COMMAND = "phase_five_poll_workspace_search";
constexpr std::string_view TRIVIAL_REQUEST = R"({"request":{"workspaceId":"bench","searchId":"bench"}})";

std::unique_ptr<Target> start_tiny_server()
{
    auto target = std::make_unique<Target>();
    target->name = "tiny C server";
    auto child = qm::spawn_piped_child(QM_TINY_SERVER, {}, fs::temp_directory_path(), {});
    if (!child)
        throw std::runtime_error("the tiny server did not start: " + child.error().message);
    target->child = std::move(*child);
    target->output = target->child->take_stdout();
    target->port = static_cast<std::uint16_t>(std::stoi(read_line(target->output.get())));
    return target;
}

// A call the command answered (resolved or refused): not a missing
// command or a refused caller.
void check(int status)
{
    if (status != 200 && status != 400)
        throw std::runtime_error("a call was answered " + std::to_string(status));
}

struct PerCall {
    double wall_us = 0;
    // The server's CPU time per call.
    double cpu_us = 0;
};

// Microseconds per round trip of `calls` calls after a warm-up.
PerCall time_calls(const Target& target, Connection& connection, const std::string& request, int calls)
{
    for (int i = 0; i < calls / 10; ++i)
        check(connection.call(request));
    auto cpu = process_cpu_ns(target.child->pid());
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        check(connection.call(request));
    PerCall result;
    result.wall_us = micros(Clock::now() - start) / calls;
    result.cpu_us = (process_cpu_ns(target.child->pid()) - cpu) / 1000 / calls;
    return result;
}

// A JSON body of about `megabytes` MB: the trivial request and many small
// objects beside it.
std::string large_body(std::size_t megabytes)
{
    std::string body = R"({"request":{"workspaceId":"bench","searchId":"bench"},"items":[)";
    body.reserve(megabytes * 1024 * 1024 + 64);
    for (std::size_t i = 0; body.size() < megabytes * 1024 * 1024; ++i) {
        if (i)
            body += ',';
        body += R"({"n":)" + std::to_string(i) + R"(,"s":"x"})";
    }
    body += "]}";
    return body;
}

struct HoldUp {
    double longest_ms = 0;
    double large_call_ms = 0;
    int small_calls = 0;
};

// The longest small call while the large one is in flight.
HoldUp hold_up(const Target& target, const std::string& large_request, const std::string& small_request)
{
    Connection small(target.port);
    small.call(small_request);
    std::atomic<bool> done{false};
    double large_ms = 0;
    std::string failure;
    std::thread large([&] {
        try {
            Connection connection(target.port);
            auto start = Clock::now();
            int status = connection.call(large_request);
            large_ms = micros(Clock::now() - start) / 1000;
            if (status != 200 && status != 400)
                failure = "the large call was answered " + std::to_string(status);
        } catch (const std::exception& error) {
            failure = std::string("the large call failed: ") + error.what();
        }
        done = true;
    });
    HoldUp result;
    try {
        while (!done) {
            auto start = Clock::now();
            check(small.call(small_request));
            result.longest_ms = std::max(result.longest_ms, micros(Clock::now() - start) / 1000);
            ++result.small_calls;
        }
    } catch (const std::exception& error) {
        large.join();
        throw std::runtime_error(target.name + ": a small call failed after " + std::to_string(result.small_calls) +
                                 ": " + error.what());
    }
    large.join();
    if (!failure.empty())
        throw std::runtime_error(target.name + ": " + failure);
    result.large_call_ms = large_ms;
    return result;
}

// The longest of `calls` small calls with no large one in flight: what the
// machine's load alone makes of the longest call.
double longest_alone(const Target& target, const std::string& small_request, int calls)
{
    Connection small(target.port);
    double longest = 0;
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        check(small.call(small_request));
        longest = std::max(longest, micros(Clock::now() - start) / 1000);
    }
    return longest;
}

// `perf` on the search path, or empty.
fs::path find_perf()
{
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        fs::path candidate = fs::path(rest.substr(0, colon)) / "perf";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return {};
}

// Writes `command` to perf's control pipe and waits for its acknowledgement.
void control(int ctl, int ack, std::string_view command)
{
    if (::write(ctl, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
        throw std::runtime_error("perf's control pipe closed");
    pollfd wait{ack, POLLIN, 0};
    char reply[16];
    if (::poll(&wait, 1, 30000) != 1 || ::read(ack, reply, sizeof reply) <= 0)
        throw std::runtime_error("perf did not acknowledge " + std::string(command));
}

// Counts `calls` calls of `request` on the server with `perf stat`, enabled
// for exactly those calls; prints the counts per call.
void perf_stat(const fs::path& perf, const Target& target, const std::string& request, int calls)
{
    std::string folder_pattern = (fs::temp_directory_path() / "qm-bridge-perf-XXXXXX").string();
    if (!::mkdtemp(folder_pattern.data()))
        throw std::runtime_error("no temporary folder");
    fs::path folder = folder_pattern;
    auto ctl_path = folder / "ctl", ack_path = folder / "ack", out_path = folder / "stat.csv";
    if (::mkfifo(ctl_path.c_str(), 0600) != 0 || ::mkfifo(ack_path.c_str(), 0600) != 0)
        throw std::runtime_error("no control pipes for perf");
    auto child = qm::spawn_piped_child(perf,
                                       {"stat", "-x", ",", "-D", "-1", "--control",
                                        "fifo:" + ctl_path.string() + "," + ack_path.string(), "-e",
                                        "instructions,context-switches,task-clock", "-p",
                                        std::to_string(target.child->pid()), "-o", out_path.string()},
                                       folder);
    if (!child)
        throw std::runtime_error("perf did not start: " + child.error().message);
    // The control pipe opens for writing once perf has it open (its
    // acknowledgements are read with a deadline).
    qm::UniqueFd ctl;
    for (auto deadline = Clock::now() + std::chrono::seconds(30); !ctl;) {
        ctl = qm::UniqueFd(::open(ctl_path.c_str(), O_WRONLY | O_NONBLOCK));
        if (!ctl && (Clock::now() > deadline || (*child)->poll_exit().value_or(std::nullopt)))
            throw std::runtime_error("perf did not open its control pipe");
        if (!ctl)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    qm::UniqueFd ack(::open(ack_path.c_str(), O_RDWR));
    Connection connection(target.port);
    for (int i = 0; i < calls / 10; ++i)
        check(connection.call(request));
    control(ctl.get(), ack.get(), "enable\n");
    for (int i = 0; i < calls; ++i)
        check(connection.call(request));
    control(ctl.get(), ack.get(), "disable\n");
    ::kill(static_cast<pid_t>((*child)->pid()), SIGINT);
    (*child)->wait_exit(std::chrono::seconds(30));
    std::ifstream file(out_path);
    std::string line;
    std::printf("perf stat, %s, %d calls of the synchronous command, per call:\n", target.name.c_str(), calls);
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // value,unit,event,...
        auto first = line.find(',');
        auto second = line.find(',', first + 1);
        auto third = line.find(',', second + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        auto value = line.substr(0, first);
        auto event = line.substr(second + 1, third - second - 1);
        char* end = nullptr;
        double number = std::strtod(value.c_str(), &end);
        if (end == value.c_str())
            std::printf("  %-40s %s\n", event.c_str(), value.c_str());
        else if (event == "task-clock")
            std::printf("  %-40s %10.2f µs\n", event.c_str(), number * 1000 / calls);
        else
            std::printf("  %-40s %10.2f\n", event.c_str(), number / calls);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int rounds = option(argc, argv, "rounds", 5);
    int calls = option(argc, argv, "calls", 20000);
    auto large_mb = static_cast<std::size_t>(option(argc, argv, "large-mb", 60));
    int perf_calls = option(argc, argv, "perf-calls", 0);
    try {
        std::vector<std::unique_ptr<Target>> targets;
        targets.push_back(start_tiny_server());
        if (const char* before = std::getenv("QUILLMARROW_BRIDGE_BENCH_BEFORE"); before && *before)
            targets.push_back(start_application("before", before));
        targets.push_back(start_application("after", QM_EXECUTABLE));
        std::printf("load average at start: %s\n", load_average().c_str());

        struct Series {
            std::string name;
            std::vector<double> values;
        };
        std::vector<Series> series;
        auto record = [&](const std::string& name, double value) {
            auto it = std::find_if(series.begin(), series.end(), [&](const Series& s) { return s.name == name; });
            if (it == series.end())
                it = series.insert(series.end(), Series{name, {}});
            it->values.push_back(value);
            std::printf("  %-40s %10.2f\n", name.c_str(), value);
        };

        for (int round = 1; round <= rounds; ++round) {
            std::printf("round %d (µs per call), load %s\n", round, load_average().c_str());
            // A connection per round: the bridge closes one idle for longer
            // than its header time-out while the other targets are measured.
            std::vector<std::unique_ptr<Connection>> connections;
            for (const auto& target : targets)
                connections.push_back(std::make_unique<Connection>(target->port));
            for (std::size_t t = 0; t < targets.size(); ++t) {
                const auto& target = *targets[t];
                auto measure = [&](const std::string& name, std::string_view command) {
                    auto per_call = time_calls(target, *connections[t],
                                               request_text(command, target.token, TRIVIAL_REQUEST), calls);
                    record(name, per_call.wall_us);
                    record(name + " (server CPU)", per_call.cpu_us);
                };
                if (!target.is_application) {
                    measure(target.name, SYNC_COMMAND);
                    continue;
                }
                measure(target.name + " sync", SYNC_COMMAND);
                measure(target.name + " async", ASYNC_COMMAND);
            }
        }

        if (large_mb > 0) {
            auto body = large_body(large_mb);
            for (int round = 1; round <= rounds; ++round) {
                std::printf("round %d (hold-up by one %zu MB body, ms), load %s\n", round, body.size() >> 20,
                            load_average().c_str());
                for (const auto& target : targets) {
                    if (!target->is_application)
                        continue;
                    auto result = hold_up(*target, request_text(SYNC_COMMAND, target->token, body),
                                          request_text(SYNC_COMMAND, target->token, TRIVIAL_REQUEST));
                    record(target->name + " longest small call", result.longest_ms);
                    record(target->name + " large call", result.large_call_ms);
                    record(target->name + " longest small call alone",
                           longest_alone(*target, request_text(SYNC_COMMAND, target->token, TRIVIAL_REQUEST),
                                         result.small_calls));
                }
            }
        }

        if (perf_calls > 0) {
            auto perf = find_perf();
            if (perf.empty())
                std::printf("perf is not installed: no counts per call\n");
            else
                for (const auto& target : targets)
                    perf_stat(perf, *target, request_text(SYNC_COMMAND, target->token, TRIVIAL_REQUEST), perf_calls);
        }

        std::printf("medians over %d rounds, load %s\n", rounds, load_average().c_str());
        double wall_floor = median(series[0].values);
        double cpu_floor = median(series[1].values);
        for (const auto& s : series) {
            double m = median(s.values);
            bool per_call = s.name.find("longest") == std::string::npos && s.name.find("large") == std::string::npos &&
                            s.name.find("alone") == std::string::npos;
            double floor = s.name.find("CPU") == std::string::npos ? wall_floor : cpu_floor;
            if (per_call && floor > 0)
                std::printf("  %-40s %10.2f  (%.2fx the tiny C server)\n", s.name.c_str(), m, m / floor);
            else
                std::printf("  %-40s %10.2f\n", s.name.c_str(), m);
        }
        // The machine's noise moves whole rounds: the ratio taken within
        // each round, and how it spreads, says more than the ratio of medians.
        std::printf("ratio to the tiny C server within each round (median, quartiles), %d rounds:\n", rounds);
        for (const auto& s : series) {
            bool per_call = s.name.find("CPU") == std::string::npos && s.name.find("longest") == std::string::npos &&
                            s.name.find("large") == std::string::npos;
            if (&s == &series[0] || !per_call || s.values.size() != series[0].values.size())
                continue;
            std::vector<double> ratios;
            for (std::size_t round = 0; round < s.values.size(); ++round)
                if (series[0].values[round] > 0)
                    ratios.push_back(s.values[round] / series[0].values[round]);
            std::sort(ratios.begin(), ratios.end());
            if (ratios.empty())
                continue;
            auto at = [&](double fraction) {
                return ratios[static_cast<std::size_t>(fraction * (ratios.size() - 1) + 0.5)];
            };
            std::printf("  %-40s %.3fx  (%.3fx to %.3fx)\n", s.name.c_str(), median(ratios), at(0.25), at(0.75));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bridge_roundtrip_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
