#pragma once
// The process-wide cache of executable lookups: whether a path names a
// regular file, remembered for two seconds per (working folder, path), and
// the PATH search that every lookup of a program by name goes through.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Entries are answered from memory for this long after their check.
inline constexpr auto DISCOVERY_CACHE_TTL_SECONDS = 2;
inline constexpr std::size_t DISCOVERY_CACHE_CAPACITY = 16'384;

// Whether `path` names a regular file (links followed), answered from the
// cache when the same path was checked from the same working folder less
// than two seconds ago. The file system is never touched while the cache's
// lock is held. A full cache of fresh entries answers without storing.
bool cached_is_file(const std::string& path);
// The same check from a working folder the caller read once (none: the
// folder could not be read, and nothing is cached).
bool cached_is_file_from(const std::optional<std::string>& working_directory, const std::string& path);
void clear_discovery_cache();
// Counts the clears, so that what was built from the cache's answers (an
// agent detection) knows when to look again.
std::uint64_t discovery_cache_generation();
// Entries held right now; for tests and benchmarks.
std::size_t discovery_cache_size();

// The clock by which entries age: the steady clock, or, for a test of their
// expiry, one that the test moves. An empty function restores the steady one.
using DiscoveryClock = std::function<std::chrono::steady_clock::time_point()>;
void use_discovery_cache_clock(DiscoveryClock clock);

// This process's working folder, or none when it cannot be read.
std::optional<std::string> current_working_directory();

// The directories of a PATH value that a search may use: absolute entries
// only, in order. Empty and relative entries are skipped, so a lookup never
// depends on the current working directory.
std::vector<std::string> searchable_path_directories(std::string_view path_value);
// Those of this process's PATH; empty when PATH is unset.
std::vector<std::string> process_path_directories();

// 1 to 4,096 bytes without NUL, CR or LF.
bool is_usable_executable_path(std::string_view text);

// The first `directory/name` among `directories` that is a regular file
// (through the cache) and, with `need_execute_bit`, has an execute bit.
std::optional<std::string> find_program_in(const std::vector<std::string>& directories,
                                           const std::optional<std::string>& working_directory, std::string_view name,
                                           bool need_execute_bit = true);

// The first executable file named `name` in this process's PATH.
std::optional<std::string> find_executable_on_path(std::string_view name);

}  // namespace qm
