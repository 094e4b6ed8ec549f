#pragma once
// What the process may hold of the system: open files and heap memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qm {

// Raises the soft open-file limit to the hard one; the soft limit in force
// afterwards (unchanged when raising failed).
std::uint64_t raise_open_file_limit();

// The soft open-file limit in force.
std::uint64_t open_file_limit();

// The most connections a loopback server holds at once for a soft open-file
// limit: a quarter of it, so that the store, terminals and child processes
// keep their share, within 16 and 4,096.
std::size_t connection_limit(std::uint64_t open_file_limit);

// Caps the allocator's arenas. With one arena per thread that ever ran, a
// burst on many threads leaves memory spread over arenas that are never given
// back; a few arenas keep it in heaps that trimming can return.
void limit_allocator_arenas(int arenas);

// The arenas the application runs with, set before its first thread starts.
// Measured with the memory burst benchmark: a few arenas keep the resident
// size after a burst of parallel commands near its start. Without the
// per-thread caches (see run_again_without_thread_caches) every allocation
// takes its arena's lock: with two, the threads of streaming runs and of
// many clients waited on them (the streaming answers benchmark's p99 rose by
// a sixth); four answer faster than two did with the caches, and keep less
// resident. Benchmarks of work that ships apply it too, so that they time
// what runs.
inline constexpr int APPLICATION_MALLOC_ARENAS = 4;

// Fixes the allocator's trim threshold, which also keeps its mmap threshold
// where it starts (128 KiB). Left to itself, glibc raises that to the size of
// the largest buffer freed (up to 32 MiB): buffers below it then come from
// the arenas, and what they free at the top of a thread's arena, which
// trimming never returns, stays resident for good (tens of MiB after runs
// that printed fast). Fixed, large buffers keep mappings of their own, which
// go back as they are freed, and an arena's free top beyond `bytes` goes
// back at the next large free.
void fix_allocator_trim_threshold(std::size_t bytes);

// What the application runs with, set before its first thread starts.
inline constexpr std::size_t APPLICATION_TRIM_THRESHOLD_BYTES = 1024 * 1024;

// glibc keeps a few freed blocks of each small size per thread, out of the
// heap's reach: neither trimming nor another thread gives them back. On the
// process's long-lived threads those left from a burst stay scattered over
// the heap, one per page here and there, and keep most of its pages resident
// for good (about 6 MiB after agents streamed to many clients). The caches can
// only be turned off as the process starts, through GLIBC_TUNABLES: the
// application runs itself again once with them off, and its children get the
// environment it was started with.
inline constexpr std::string_view THREAD_CACHES_OFF = "glibc.malloc.tcache_count=0";
// Holds, in the second start, what GLIBC_TUNABLES was in the first: "=" and
// its value, or nothing when it was not set.
inline constexpr const char* STARTED_TUNABLES_VARIABLE = "QUILLMARROW_STARTED_TUNABLES";

// The GLIBC_TUNABLES to run again with, given its value now (none: not set);
// none when a caller's value already sizes the caches itself, so that their
// choice stands.
std::optional<std::string> tunables_without_thread_caches(const char* tunables);

// What STARTED_TUNABLES_VARIABLE holds for a GLIBC_TUNABLES value, and back.
std::string started_tunables_mark(const char* tunables);
std::optional<std::string> tunables_from_mark(std::string_view mark);

// Runs `executable` with `argv` (ending in a null) in place of this process,
// with the thread caches off, unless this is already the second start or the
// caller sized them. When it returns, GLIBC_TUNABLES is as the first start
// had it; the error is why running again failed. Call it before any thread
// starts.
std::error_code run_again_without_thread_caches(const char* executable, const char* const* argv);

// This process's user plus system CPU time in seconds (0 when it cannot be read).
double own_cpu_seconds();

// The number of hardware threads, at least 1.
unsigned hardware_thread_count();

struct SystemMemory {
    std::uint64_t total_bytes = 0;
    // What programs can still get without swapping: MemAvailable.
    std::uint64_t available_bytes = 0;
};

// The machine's memory from /proc/meminfo; none when it cannot be read.
std::optional<SystemMemory> read_system_memory();
// The same from the text of a meminfo file (tests).
std::optional<SystemMemory> parse_meminfo(std::string_view text);

// Gives free heap pages back to the system (after a burst has ended).
void return_free_memory();

}  // namespace qm
