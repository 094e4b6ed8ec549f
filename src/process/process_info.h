#pragma once
// Process inspection from /proc: the identity of one process and the list of
// every process id, which process jobs use to find a group's members.

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qm::pty {

struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::uint32_t process_group = 0;
    std::uint32_t session = 0;
    // When the process started, since boot.
    std::uint64_t start_seconds = 0;
    std::uint64_t start_microseconds = 0;

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The whole identity of `pid`, or none when the process is gone or its
// record cannot be read in full.
std::optional<ProcessIdentity> read_process_identity(std::uint32_t pid);

struct ProcessUsage {
    // User plus system CPU time, in units of 100 nanoseconds.
    std::uint64_t cpu_time_100ns = 0;
    std::uint64_t resident_bytes = 0;
};

// The CPU time and resident memory of `pid`, or none when the process is
// gone or its records cannot be read.
std::optional<ProcessUsage> read_process_usage(std::uint32_t pid);

// Every process id the system lists right now, in its order; the errno of
// the failure when /proc cannot be read.
Result<std::vector<std::uint32_t>, int> list_all_pids();

// The processes (this one left out) whose starting environment holds the
// entry `entry` ("NAME=value") exactly; a process whose environment cannot be
// read is not listed.
std::vector<std::uint32_t> pids_with_environment_entry(std::string_view entry);
// The same for every entry that begins with `prefix` ("NAME=start").
std::vector<std::uint32_t> pids_with_environment_prefix(std::string_view prefix);

}  // namespace qm::pty
