/*
 * Adjusts and reads what the process uses of the system: open files, glibc's heap, CPU time and
 * memory. Most functions are thin wrappers that turn a failed call into a fallback value. The
 * exception is the restart that turns thread caches off: it passes the original GLIBC_TUNABLES
 * through the environment to the second start, which finds it, restores it and carries on. The
 * text helpers for that mark and for meminfo are kept apart from the system calls, so they work on
 * plain strings.
 */
#include "platform/resources/process_resources.h"

#include "common/file_stream.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>

namespace qm {

std::uint64_t raise_open_file_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        // Changed in a copy, so that a refused setrlimit leaves `limit` holding the value still in
        // force, which is what gets returned.
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t open_file_limit()
{
    rlimit limit{};
    // Falls back to 1024 when the limit cannot be read, whereas raise_open_file_limit reports 0.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t connection_limit(std::uint64_t open_file_limit)
{
    // A limit of 1024 gives 256, one of 40 is lifted from 10 to 16, and an unlimited one
    // (UINT64_MAX) stops at 4096, so the cast cannot lose bits.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(open_file_limit / 4, 16, 4096));
}

void limit_allocator_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void fix_allocator_trim_threshold(std::size_t bytes) { ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes)); }

void return_free_memory() { ::malloc_trim(0); }

std::optional<std::string> tunables_without_thread_caches(const char* tunables)
{
    if (!tunables || !*tunables)
        return std::string(THREAD_CACHES_OFF);
    // The name alone decides, whatever count it is set to.
    if (std::string_view(tunables).find("glibc.malloc.tcache_count") != std::string_view::npos)
        return std::nullopt;
    // glibc separates tunables with colons: "glibc.malloc.arena_max=2" becomes
    // "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0".
    return std::string(tunables) + ":" + std::string(THREAD_CACHES_OFF);
}

// The leading "=" keeps set-but-empty ("=") apart from not set ("").
std::string started_tunables_mark(const char* tunables) { return tunables ? "=" + std::string(tunables) : ""; }

std::optional<std::string> tunables_from_mark(std::string_view mark)
{
    if (!mark.starts_with('='))
        return std::nullopt;
    return std::string(mark.substr(1));
}

namespace {

// GLIBC_TUNABLES put back as the mark says the first start had it.
void put_back_started_tunables(const std::string& mark)
{
    if (auto started = tunables_from_mark(mark))
        ::setenv("GLIBC_TUNABLES", started->c_str(), 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
    ::unsetenv(STARTED_TUNABLES_VARIABLE);
}

}  // namespace

std::error_code run_again_without_thread_caches(const char* executable, const char* const* argv)
{
    // The mark being present at all, even empty, means this is the second start; without this
    // check the process would run itself again forever. glibc read its tunables at start-up, so
    // restoring the variable now does not bring the caches back.
    if (const char* mark = std::getenv(STARTED_TUNABLES_VARIABLE)) {
        put_back_started_tunables(mark);
        return {};
    }
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    auto off = tunables_without_thread_caches(tunables);
    if (!off)
        return {};
    // Built before the setenv calls, because `tunables` points into the environment they change.
    auto mark = started_tunables_mark(tunables);
    ::setenv(STARTED_TUNABLES_VARIABLE, mark.c_str(), 1);
    ::setenv("GLIBC_TUNABLES", off->c_str(), 1);
    ::execv(executable, const_cast<char* const*>(argv));
    // execv returns only on failure. Its errno is saved first, as restoring the environment could
    // overwrite it.
    std::error_code failed(errno, std::generic_category());
    put_back_started_tunables(mark);
    return failed;
}

double own_cpu_seconds()
{
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    // Joins whole seconds and microseconds: 2 s and 500,000 µs give 2.5.
    auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1'000'000.0;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

unsigned hardware_thread_count()
{
    auto count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

std::optional<SystemMemory> parse_meminfo(std::string_view text)
{
    // "MemTotal:       24524340 kB"
    auto kilobytes = [&](std::string_view key) -> std::optional<std::uint64_t> {
        // The key must begin the text or follow a line break, so a longer name that merely ends in
        // it is refused.
        auto at = text.find(key);
        if (at == std::string_view::npos || (at != 0 && text[at - 1] != '\n'))
            return std::nullopt;
        auto rest = text.substr(at + key.size());
        auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(start);
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        // Checked before the multiplication below, which would otherwise wrap. The sample line
        // gives 24524340 * 1024 = 25112924160 bytes.
        if (error != std::errc() || value > UINT64_MAX / 1024)
            return std::nullopt;
        return value * 1024;
    };
    auto total = kilobytes("MemTotal:");
    auto available = kilobytes("MemAvailable:");
    // Both lines are needed, and a total of zero counts as unreadable; zero available memory is
    // accepted.
    if (!total || !available || *total == 0)
        return std::nullopt;
    return SystemMemory{*total, *available};
}

std::optional<SystemMemory> read_system_memory()
{
    InputFileStream in("/proc/meminfo");
    if (!in)
        return std::nullopt;
    // Read to the end of the stream, since files under /proc report a size of zero.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_meminfo(text);
}

}  // namespace qm
