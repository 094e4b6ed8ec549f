// Opening beneath a directory descriptor: a link swapped in after the
// directory was opened is refused, wherever it points.
#include "common/open_beneath.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

TEST(OpenBeneath, RefusesLinksEscapesAndAbsolutePaths)
{
    TempDir temp;
    write_file(temp / "root/sub/clip.mp4", "inside");
    write_file(temp / "outside/clip.mp4", "outside");
    UniqueFd root(::open((temp / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    EXPECT_TRUE(open_beneath(root.get(), "sub/clip.mp4"));

    // The folder is swapped for a link to another folder after the check.
    fs::rename(temp / "root/sub", temp / "root/old");
    fs::create_directory_symlink(temp / "outside", temp / "root/sub");
    errno = 0;
    EXPECT_FALSE(open_beneath(root.get(), "sub/clip.mp4"));
    EXPECT_TRUE(errno == ELOOP || errno == EXDEV) << errno;
    // Even a link that stays inside is refused, and so is a final link.
    fs::remove(temp / "root/sub");
    fs::create_directory_symlink("old", temp / "root/sub");
    EXPECT_FALSE(open_beneath(root.get(), "sub/clip.mp4"));
    fs::create_symlink("old/clip.mp4", temp / "root/link.mp4");
    EXPECT_FALSE(open_beneath(root.get(), "link.mp4"));
    EXPECT_FALSE(open_beneath(root.get(), "../outside/clip.mp4"));
    EXPECT_FALSE(open_beneath(root.get(), (temp / "outside/clip.mp4").string()));
    EXPECT_TRUE(open_beneath(root.get(), "old/clip.mp4"));
}

}  // namespace
}  // namespace qm::testing
