/*
 * Checks how a session's own browser profile folders are picked from a listing, how a folder is
 * listed and when the clean-up trace is written. The fixture supplies folders that belong to the
 * session and others that must be kept. Selection works on entries handed to it, so its order can
 * be tested apart from the file system's.
 */
#include "browser/browser_profiles.h"

#include "browser/profile_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::ProfileFixture;
using testing::read_file;
using testing::SESSION;
using testing::TempDir;

TEST(BrowserProfiles, CollectsOnlyTheSessionsOwnFolders)
{
    ProfileFixture fixture;
    // The listing is made by hand because the order in which a file system returns entries is not
    // specified.
    std::vector<fs::directory_entry> listing;
    // Listing order is kept: present the second owned folder first.
    listing.emplace_back(fixture.owned[1]);
    for (const auto& path : fixture.kept)
        listing.emplace_back(path);
    listing.emplace_back(fixture.owned[0]);
    // This path is in the listing without being among the fixture's folders, and it must not
    // appear in the result.
    listing.emplace_back(fixture.profiles / "vanished");
    EXPECT_EQ(collect_session_profiles(listing, *parse_uuid(SESSION)),
              (std::vector<fs::path>{fixture.owned[1], fixture.owned[0]}));
}

TEST(BrowserProfiles, ListsAFolderOrSaysWhyNot)
{
    ProfileFixture fixture;
    auto listing = list_directory(fixture.profiles);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->size(), fixture.everything().size());
    auto missing = list_directory(fixture.root / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(BrowserProfiles, TracesOnlyWhenAskedToExactly)
{
    TempDir dir;
    fs::path trace = dir / "phase9-cleanup-trace.txt";
    // Only the exact text 1 turns tracing on; even a trailing blank keeps it off.
    for (const char* value : {"", "0", "true", "1 "}) {
        ::setenv("QUILLMARROW_PHASE9_CLEANUP_TRACE", value, 1);
        write_cleanup_trace(dir.path(), "started");
        EXPECT_FALSE(fs::exists(trace)) << value;
    }
    ::unsetenv("QUILLMARROW_PHASE9_CLEANUP_TRACE");
    write_cleanup_trace(dir.path(), "started");
    EXPECT_FALSE(fs::exists(trace));

    ::setenv("QUILLMARROW_PHASE9_CLEANUP_TRACE", "1", 1);
    write_cleanup_trace(dir.path(), "cleanup-finished");
    // The second write replaces the first, so the file holds the last step only and not a history.
    write_cleanup_trace(dir.path(), "started");
    EXPECT_EQ(read_file(trace), "started");
    // A root that cannot hold the file is ignored.
    write_cleanup_trace(dir / "missing", "started");
    ::unsetenv("QUILLMARROW_PHASE9_CLEANUP_TRACE");
}

}  // namespace
}  // namespace qm
