#pragma once
// One sample of what the application and the programs of its terminals use:
// CPU since the previous sample, memory, the machine's memory, and the
// terminals with their status.

#include "common/command_error.h"
#include "common/json/empty_request.h"
#include "common/result.h"

#include <boost/describe/class.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class IntegrationServices;
struct CpuSampler;

struct RuntimeAppSample {
    double cpu_percent = 0;
    std::uint64_t memory_bytes = 0;
    std::uint32_t process_count = 0;
};
BOOST_DESCRIBE_STRUCT(RuntimeAppSample, (), (cpu_percent, memory_bytes, process_count))

struct RuntimeMemorySample {
    std::uint64_t free_bytes = 0;
    double percent = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(RuntimeMemorySample, (), (free_bytes, percent, total_bytes, used_bytes))

struct RuntimeProcessSample {
    std::uint32_t pid = 0;
    std::uint64_t rss_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(RuntimeProcessSample, (), (pid, rss_bytes))

struct RuntimeTerminalSample {
    std::string id;
    std::string kind;
    std::string name;
    std::optional<std::uint32_t> pid;
    std::string status;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(RuntimeTerminalSample, (), (id, kind, name, pid, status, workspace_id))

struct RuntimeResourceSample {
    RuntimeAppSample app;
    double quillmarrow_cpu_percent = 0;
    RuntimeMemorySample memory;
    RuntimeProcessSample runtime;
    std::string sampled_at;
    std::vector<RuntimeTerminalSample> terminals;
};
BOOST_DESCRIBE_STRUCT(RuntimeResourceSample, (), (app, quillmarrow_cpu_percent, memory, runtime, sampled_at, terminals))

// The CPU share since the sampler's previous sample (0 for the first),
// over all hardware threads, capped at 100; stores the new sample.
double sample_cpu_percent(CpuSampler& sampler, double cpu_seconds, std::chrono::steady_clock::time_point now,
                          unsigned cpu_count);

// The four memory figures from the total and available bytes; four zeros
// when the total is 0.
RuntimeMemorySample memory_sample(std::uint64_t total_bytes, std::uint64_t available_bytes);

RuntimeResourceSample read_runtime_resources(IntegrationServices& services);

Result<RuntimeResourceSample, CommandError> phase_eight_read_runtime_resources(IntegrationServices& services,
                                                                               const EmptyRequest& request);

}  // namespace qm
