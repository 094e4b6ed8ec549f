/*
 * Answers whether a path is a regular file from a short-lived shared map, and searches lists of
 * folders for programs on top of it. A lookup takes the map's lock to read, releases it for the
 * file check and takes it again to store, so two threads may check the same path at once and the
 * later answer stays. The clock has a lock of its own and can be replaced. Clearing the map also
 * raises a counter that users of the answers can compare.
 */
#include "process/discovery_cache.h"

#include "common/guarded.h"
#include "common/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <unordered_map>

namespace qm {

namespace {

using Clock = std::chrono::steady_clock;

// The time belongs to the answer, and negative answers are stored too, so a newly installed
// program may stay unseen until its entry expires.
struct CacheEntry {
    Clock::time_point checked_at;
    bool is_file = false;
};

// Keyed by (working folder, path) with repeated separators collapsed, so
// that both compare component by component, and a relative path checked from
// two folders is two entries.
using CacheMap = std::unordered_map<std::string, CacheEntry>;

// Created on first use, so a lookup made during the start of another static object still finds it
// ready.
Guarded<CacheMap>& discovery_cache()
{
    static Guarded<CacheMap> cache;
    return cache;
}

// "/usr//bin" becomes "/usr/bin". The test looks at the end of the whole key, so a separator is
// dropped only directly after another one.
void append_collapsed(std::string& key, std::string_view path)
{
    for (char c : path)
        if (c != '/' || key.empty() || key.back() != '/')
            key.push_back(c);
}

// NUL cannot occur in a path, so it divides the parts without ambiguity: "/a" with "b/c" and
// "/a/b" with "c" stay different keys. It also keeps the leading slash of the second part from
// being collapsed.
std::string cache_key(const std::string& directory, std::string_view path)
{
    std::string key;
    key.reserve(directory.size() + path.size() + 1);
    append_collapsed(key, directory);
    key.push_back('\0');
    append_collapsed(key, path);
    return key;
}

Guarded<DiscoveryClock>& cache_clock()
{
    static Guarded<DiscoveryClock> clock;
    return clock;
}

Clock::time_point cache_now()
{
    auto clock = cache_clock().lock();
    return *clock ? (*clock)() : Clock::now();
}

bool is_fresh(const CacheEntry& entry, Clock::time_point now)
{
    return now - entry.checked_at < std::chrono::seconds(DISCOVERY_CACHE_TTL_SECONDS);
}

bool check_is_file(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// True when the owner, group or others bit is set: 0755 passes and 0644 does not. It does not tell
// whether this process may run the file, and the answer is not cached.
bool has_execute_bit(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && (status.st_mode & 0111) != 0;
}

// A poisoned cache is only a cache: its entries are dropped and it is used
// again.
CacheMap& usable(Guarded<CacheMap>::Guard& guard)
{
    if (guard.poisoned()) {
        guard->clear();
        guard.clear_poison();
    }
    return *guard;
}

}  // namespace

std::optional<std::string> current_working_directory()
{
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer))
        return std::nullopt;
    return std::string(buffer);
}

bool cached_is_file_from(const std::optional<std::string>& working_directory, const std::string& path)
{
    // Without the folder a relative path has no unambiguous key, so the file system is asked each
    // time.
    if (!working_directory)
        return check_is_file(path);
    auto key = cache_key(*working_directory, path);
    {
        auto now = cache_now();
        auto guard = discovery_cache().lock();
        auto& cache = usable(guard);
        if (auto found = cache.find(key); found != cache.end() && is_fresh(found->second, now))
            return found->second.is_file;
    }
    // The check runs outside the lock: a slow file system (a network mount on
    // PATH) must not hold up every other lookup of the process.
    bool is_file = check_is_file(path);
    // The time is read again because the check may have been slow; the entry's age counts from its
    // end.
    auto now = cache_now();
    auto guard = discovery_cache().lock();
    auto& cache = usable(guard);
    // A key already present needs no room and is simply overwritten. Otherwise expired entries are
    // removed first, and only if that frees nothing is the answer returned unstored.
    if (cache.size() >= DISCOVERY_CACHE_CAPACITY && !cache.contains(key)) {
        std::erase_if(cache, [&](const auto& item) { return !is_fresh(item.second, now); });
        if (cache.size() >= DISCOVERY_CACHE_CAPACITY)
            return is_file;
    }
    cache.insert_or_assign(std::move(key), CacheEntry{now, is_file});
    return is_file;
}

bool cached_is_file(const std::string& path) { return cached_is_file_from(current_working_directory(), path); }

namespace {

std::atomic<std::uint64_t> clears{0};

}  // namespace

void clear_discovery_cache()
{
    auto guard = discovery_cache().lock();
    usable(guard).clear();
    ++clears;
}

std::uint64_t discovery_cache_generation() { return clears.load(); }

std::size_t discovery_cache_size()
{
    auto guard = discovery_cache().lock();
    return usable(guard).size();
}

void use_discovery_cache_clock(DiscoveryClock clock) { *cache_clock().lock() = std::move(clock); }

// "/usr/bin::bin:/opt" gives "/usr/bin" and "/opt". The last entry has no colon after it, so it is
// added before the loop ends.
std::vector<std::string> searchable_path_directories(std::string_view path_value)
{
    std::vector<std::string> directories;
    while (true) {
        auto colon = path_value.find(':');
        auto directory = path_value.substr(0, colon);
        if (directory.starts_with('/'))
            directories.emplace_back(directory);
        if (colon == std::string_view::npos)
            return directories;
        path_value.remove_prefix(colon + 1);
    }
}

std::vector<std::string> process_path_directories()
{
    const char* path = std::getenv("PATH");
    return path ? searchable_path_directories(path) : std::vector<std::string>{};
}

bool is_usable_executable_path(std::string_view text)
{
    return !text.empty() && text.size() <= 4096 && !has_nul_or_line_break(text);
}

std::optional<std::string> find_program_in(const std::vector<std::string>& directories,
                                           const std::optional<std::string>& working_directory, std::string_view name,
                                           bool need_execute_bit)
{
    // An empty name would make each candidate the folder itself.
    if (name.empty())
        return std::nullopt;
    for (const auto& directory : directories) {
        std::string candidate = directory;
        if (!candidate.ends_with('/'))
            candidate += '/';
        candidate += name;
        // The converted text is what gets checked and returned, so the caller receives exactly the
        // path that was found.
        candidate = utf8_lossy(candidate);
        if (!is_usable_executable_path(candidate))
            continue;
        // The cached test comes first, so the uncached one runs for regular files only.
        if (cached_is_file_from(working_directory, candidate) && (!need_execute_bit || has_execute_bit(candidate)))
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> find_executable_on_path(std::string_view name)
{
    return find_program_in(process_path_directories(), current_working_directory(), name);
}

}  // namespace qm
