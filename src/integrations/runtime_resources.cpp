/*
 * Gathers one resource sample: the terminals, the CPU time and memory of the application and of
 * its terminals' processes, and the machine's memory. A CPU percentage needs two readings, so
 * sample_cpu_percent compares the cumulative time with the one the previous call left in a
 * CpuSampler. The application and the terminals' processes have separate samplers, both kept in
 * IntegrationServices and used under their locks.
 */
#include "integrations/runtime_resources.h"

#include "app_state/application_state.h"
#include "common/time.h"
#include "integrations/integration_services.h"
#include "platform/resources/process_resources.h"
#include "process/job.h"
#include "process/process_info.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

// The walk over the terminals' process groups is bounded whatever the
// registry holds.
constexpr std::size_t SAMPLED_SESSIONS = 256;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

double sample_cpu_percent(CpuSampler& sampler, double cpu_seconds, std::chrono::steady_clock::time_point now,
                          unsigned cpu_count)
{
    // The old reading is copied out before the new one replaces it. The new one is stored even
    // when the result is 0, so that the next call has something to compare with.
    auto previous_at = sampler.previous_at;
    auto previous_cpu = sampler.previous_cpu_seconds;
    sampler.previous_at = now;
    sampler.previous_cpu_seconds = cpu_seconds;
    if (!previous_at)
        return 0;
    double elapsed = std::chrono::duration<double>(now - *previous_at).count();
    if (elapsed <= 0 || !std::isfinite(cpu_seconds) || !std::isfinite(previous_cpu))
        return 0;
    // The terminals' total can fall when a process exits and takes its time with it; that counts
    // as 0, not as a negative share. Example: from 10 to 14 CPU seconds within 2 seconds on 8
    // threads is 4 / 2 / 8 * 100 = 25 percent.
    double used = std::max(cpu_seconds - previous_cpu, 0.0);
    return std::min(used / elapsed / std::max(cpu_count, 1u) * 100.0, 100.0);
}

RuntimeMemorySample memory_sample(std::uint64_t total_bytes, std::uint64_t available_bytes)
{
    RuntimeMemorySample memory;
    if (total_bytes == 0)
        return memory;
    memory.total_bytes = total_bytes;
    // Available bytes above the total would make the unsigned subtraction wrap, so they are capped
    // first. With 16 GiB in total and 4 available, 12 are used: 75 percent.
    memory.free_bytes = std::min(available_bytes, total_bytes);
    memory.used_bytes = total_bytes - memory.free_bytes;
    memory.percent = static_cast<double>(memory.used_bytes) / static_cast<double>(total_bytes) * 100.0;
    return memory;
}

RuntimeResourceSample read_runtime_resources(IntegrationServices& services)
{
    RuntimeResourceSample sample;
    auto& registry = services.application().terminal_registry();
    for (auto& terminal : registry.snapshot_all_terminals())
        sample.terminals.push_back(RuntimeTerminalSample{std::move(terminal.id), std::move(terminal.kind),
                                                         std::move(terminal.name), terminal.pid,
                                                         terminal_status_text(terminal.status),
                                                         std::move(terminal.workspace_id)});
    auto cpus = hardware_thread_count();

    double application_percent = 0;
    {
        auto sampler = services.application_sampler().lock();
        application_percent = sample_cpu_percent(*sampler, own_cpu_seconds(), std::chrono::steady_clock::now(), cpus);
    }

    double group_percent = 0;
    std::uint64_t group_memory = 0;
    std::uint32_t group_processes = 0;
    {
        // Locked before the walk begins, so that two samples at once cannot store their readings
        // in the wrong order.
        auto sampler = services.process_group_sampler().lock();
        std::uint64_t ticks = 0;
        for (const auto& job : registry.terminal_jobs(SAMPLED_SESSIONS)) {
            if (!job)
                continue;
            auto pids = list_process_job_pids(*job);
            if (!pids)
                continue;
            for (auto pid : *pids) {
                // A process may end between the listing and this read; it is then left out of the
                // count and the sums.
                auto usage = pty::read_process_usage(pid);
                if (!usage)
                    continue;
                if (group_processes < UINT32_MAX)
                    ++group_processes;
                group_memory = saturating_add(group_memory, usage->resident_bytes);
                ticks = saturating_add(ticks, usage->cpu_time_100ns);
            }
        }
        // The ticks are units of 100 nanoseconds: 25,000,000 make 2.5 seconds.
        group_percent = sample_cpu_percent(*sampler, static_cast<double>(ticks) / 10'000'000.0,
                                           std::chrono::steady_clock::now(), cpus);
    }

    if (auto memory = read_system_memory())
        sample.memory = memory_sample(memory->total_bytes, memory->available_bytes);
    sample.runtime.pid = static_cast<std::uint32_t>(::getpid());
    if (auto own = pty::read_process_usage(sample.runtime.pid))
        sample.runtime.rss_bytes = own->resident_bytes;
    sample.sampled_at = now_rfc3339();
    // Both shares are capped at 100 on their own, but their sum may exceed it.
    sample.app.cpu_percent = std::clamp(application_percent + group_percent, 0.0, 100.0);
    sample.quillmarrow_cpu_percent = sample.app.cpu_percent;
    sample.app.memory_bytes = saturating_add(sample.runtime.rss_bytes, group_memory);
    // The one added is the application itself.
    sample.app.process_count = group_processes == UINT32_MAX ? UINT32_MAX : group_processes + 1;
    return sample;
}

Result<RuntimeResourceSample, CommandError> read_runtime_resources_command(IntegrationServices& services,
                                                                           const EmptyRequest&)
{
    return read_runtime_resources(services);
}

}  // namespace qm
