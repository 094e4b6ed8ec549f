#pragma once
// One sample of what the application and the programs of its terminals use:
// CPU since the previous sample, memory, the machine's memory, and the
// terminals with their status.

#include "common/command_error.h"
#include "common/json/empty_request.h"
#include "common/result.h"
#include "desktop_snapshot/resource_sample.h"

#include <boost/describe/class.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class IntegrationServices;
struct CpuSampler;

// The CPU share since the sampler's previous sample (0 for the first),
// over all hardware threads, capped at 100; stores the new sample.
double sample_cpu_percent(CpuSampler& sampler, double cpu_seconds, std::chrono::steady_clock::time_point now,
                          unsigned cpu_count);

// The four memory figures from the total and available bytes; four zeros
// when the total is 0.
RuntimeMemorySample memory_sample(std::uint64_t total_bytes, std::uint64_t available_bytes);

RuntimeResourceSample read_runtime_resources(IntegrationServices& services);

Result<RuntimeResourceSample, CommandError> read_runtime_resources_command(IntegrationServices& services,
                                                                           const EmptyRequest& request);

}  // namespace qm
