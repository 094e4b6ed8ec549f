/*
 * Follows scratch folders from a chosen parent, through the sweep that empties it, to the fallback
 * when no parent is chosen.
 */
#include "common/scratch_folders.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(ScratchFolders, MadeUnderTheChosenParentWhichTheSweepEmpties)
{
    qm::testing::TempDir dir;
    auto parent = dir.path() / "tmp";
    // The parent does not exist yet: the sweep creates it, private to the user, and counts nothing
    // removed.
    EXPECT_EQ(sweep_scratch_parent(parent), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(parent.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    use_scratch_parent(parent);
    auto first = make_scratch_folder("quillmarrow-apply");
    auto second = make_scratch_folder("quillmarrow-apply");
    // The choice outlasts the calls, so it is cleared here for the fallback below and for later
    // tests.
    use_scratch_parent({});
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), parent);
    EXPECT_TRUE(first->filename().string().starts_with("quillmarrow-apply-"));
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    fs::create_directories(*first / "inner");

    // Counts the two scratch folders but not the nested one, which goes with its parent.
    EXPECT_EQ(sweep_scratch_parent(parent), 2u);
    EXPECT_TRUE(fs::is_empty(parent));
    // Without a chosen parent the system's temporary folder takes them.
    auto fallback = make_scratch_folder("quillmarrow-test");
    ASSERT_TRUE(fallback);
    EXPECT_NE(fallback->parent_path(), parent);
    fs::remove_all(*fallback);
}

}  // namespace
}  // namespace qm
