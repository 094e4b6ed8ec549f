/*
 * Checks the path comparisons against a table of plain strings, and canonical_path against real
 * folders and a link. The three comparisons have to agree: path_below has a value exactly when
 * path_is_within holds, and the strict form differs only in refusing the root itself.
 */
#include "common/folders.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Folders, PathIsWithinComparesWholeComponents)
{
    struct Case {
        const char* path;
        const char* root;
        bool within;
        bool strictly;
        // Compared only when path is within root, and empty when both name the same folder.
        const char* below = "";
    };
    // "/a/bc" begins with the text "/a/b" but its second component is bc, so it is outside.
    // Trailing slashes and "." components do not count.
    const Case cases[] = {
        {"/a/b/c", "/a/b", true, true, "c"},
        {"/a/b", "/a/b", true, false},
        {"/a/bc", "/a/b", false, false},
        {"/a", "/a/b", false, false},
        {"/a/b/c", "/a/b/", true, true, "c"},
        {"/a/b", "/a/b/", true, false},
        {"/a/b/", "/a/b", true, false},
        {"/a/bc", "/a/b/", false, false},
        {"/a", "/", true, true, "a"},
        {"/a", "", false, false},
        {"/a/b/./c/", "/a/b", true, true, "c"},
        {"/a/b/.", "/a/b", true, false},
        {"/a/b/c/d", "/a/b", true, true, "c/d"},
        // Without the disk a ".." below the root may lead anywhere.
        {"/a/b/../c", "/a/b", false, false},
        {"/a/b/c/..", "/a/b", false, false},
        {"/a/b-sibling/c", "/a/b", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_is_within(c.path, c.root), c.within) << c.path << " under " << c.root;
        EXPECT_EQ(path_is_strictly_within(c.path, c.root), c.strictly) << c.path << " under " << c.root;
        auto below = path_below(c.path, c.root);
        EXPECT_EQ(below.has_value(), c.within) << c.path << " under " << c.root;
        if (below) {
            EXPECT_EQ(below->string(), c.below) << c.path << " under " << c.root;
        }
    }
}

TEST(Folders, CanonicalPathResolvesLinksOrGivesNone)
{
    testing::TempDir dir;
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    // The temporary folder's own path may contain links, so the expected path is resolved as well.
    auto real = std::filesystem::canonical(dir / "real");
    EXPECT_EQ(canonical_path(dir / "link"), real);
    EXPECT_EQ(canonical_path(dir / "missing"), std::nullopt);
    EXPECT_EQ(canonical_path(""), std::nullopt);
}

}  // namespace
}  // namespace qm
