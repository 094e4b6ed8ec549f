#include "process/discovery_cache.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qm {
namespace {

using namespace qm::testing;
namespace fs = std::filesystem;

TEST(DiscoveryCache, RemembersChecksUntilClearedAndStaysBounded)
{
    TempDir folder;
    auto path = (folder / "late").string();
    EXPECT_FALSE(cached_is_file(path));
    write_file(path, "x");
    EXPECT_FALSE(cached_is_file(path)) << "answered from memory within two seconds";
    clear_discovery_cache();
    EXPECT_TRUE(cached_is_file(path));
    EXPECT_FALSE(cached_is_file(folder.path().string())) << "a folder is not a file";

    clear_discovery_cache();
    for (std::size_t i = 0; i < DISCOVERY_CACHE_CAPACITY; ++i)
        cached_is_file("/nonexistent/" + std::to_string(i));
    EXPECT_EQ(discovery_cache_size(), DISCOVERY_CACHE_CAPACITY);
    // Full of fresh entries: answered, not stored.
    EXPECT_TRUE(cached_is_file(path));
    EXPECT_EQ(discovery_cache_size(), DISCOVERY_CACHE_CAPACITY);
    fs::remove(path);
    EXPECT_FALSE(cached_is_file(path));
}

TEST(DiscoveryCache, PathSearchesSkipEmptyAndRelativeEntries)
{
    EXPECT_EQ(searchable_path_directories(":rel:/usr/bin::./x:/bin/"), (std::vector<std::string>{"/usr/bin", "/bin/"}));
    EXPECT_TRUE(searchable_path_directories("").empty());
    EXPECT_TRUE(is_usable_executable_path(std::string(4096, 'a')));
    EXPECT_FALSE(is_usable_executable_path(std::string(4097, 'a')));
    EXPECT_FALSE(is_usable_executable_path("a\nb"));
}

}  // namespace
}  // namespace qm
