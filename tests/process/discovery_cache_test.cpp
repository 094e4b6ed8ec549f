/*
 * Checks that file lookups are remembered for two seconds in a cache of bounded size, and that
 * path searches keep only absolute folders. The cache is shared by the whole process, so the tests
 * that use it first create a TestClock, which replaces the time source and empties the cache at
 * both ends of its life. Time then passes only through advance, which makes the exact moment of
 * expiry testable.
 */
#include "process/discovery_cache.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

namespace qm {
namespace {

using namespace qm::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock that moves only when the test moves it, so that a loaded machine
// cannot age the entries while the test looks at them.
class TestClock {
public:
    TestClock()
    {
        // The function holds a pointer to this object, so the destructor must take it out again
        // before now_ is gone.
        use_discovery_cache_clock([this] { return now_.load(); });
        clear_discovery_cache();
    }
    ~TestClock()
    {
        use_discovery_cache_clock({});
        clear_discovery_cache();
    }
    void advance(std::chrono::milliseconds by) { now_ = now_.load() + by; }

private:
    std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{}};
};

TEST(DiscoveryCache, RemembersChecksForTwoSecondsOrUntilCleared)
{
    TestClock clock;
    TempDir folder;
    auto path = (folder / "late").string();
    EXPECT_FALSE(cached_is_file(path));
    write_file(path, "x");
    clock.advance(1999ms);
    EXPECT_FALSE(cached_is_file(path)) << "answered from memory within two seconds";
    // 1999 ms and 1 ms make exactly two seconds, the first age at which an entry no longer counts.
    clock.advance(1ms);
    EXPECT_TRUE(cached_is_file(path)) << "an entry two seconds old is checked again";
    fs::remove(path);
    EXPECT_TRUE(cached_is_file(path));
    clear_discovery_cache();
    EXPECT_FALSE(cached_is_file(path));
    EXPECT_FALSE(cached_is_file(folder.path().string())) << "a folder is not a file";
}

TEST(DiscoveryCache, AFullCacheOfFreshEntriesAnswersWithoutStoringAndStaleOnesMakeRoom)
{
    TestClock clock;
    TempDir folder;
    auto path = (folder / "file").string();
    write_file(path, "x");
    for (std::size_t i = 0; i < DISCOVERY_CACHE_CAPACITY; ++i)
        cached_is_file("/nonexistent/" + std::to_string(i));
    EXPECT_EQ(discovery_cache_size(), DISCOVERY_CACHE_CAPACITY);
    // With no stale entry to drop, the file is checked on disk and the answer is not kept, so the
    // size stays and the removal below is seen at once.
    EXPECT_TRUE(cached_is_file(path));
    EXPECT_EQ(discovery_cache_size(), DISCOVERY_CACHE_CAPACITY);
    fs::remove(path);
    EXPECT_FALSE(cached_is_file(path)) << "the answer of a full cache was remembered";

    clock.advance(2s);
    cached_is_file("/nonexistent/new");
    // The lookup dropped all the old entries and then stored its own, which is the one left.
    EXPECT_EQ(discovery_cache_size(), 1u) << "the stale entries were not dropped";
}

TEST(DiscoveryCache, PathSearchesSkipEmptyAndRelativeEntries)
{
    // An empty entry would mean the current folder to a shell, so it is skipped like "rel" and
    // "./x". The slash after "/bin" is kept.
    EXPECT_EQ(searchable_path_directories(":rel:/usr/bin::./x:/bin/"), (std::vector<std::string>{"/usr/bin", "/bin/"}));
    EXPECT_TRUE(searchable_path_directories("").empty());
    EXPECT_TRUE(is_usable_executable_path(std::string(4096, 'a')));
    EXPECT_FALSE(is_usable_executable_path(std::string(4097, 'a')));
    EXPECT_FALSE(is_usable_executable_path("a\nb"));
}

}  // namespace
}  // namespace qm
