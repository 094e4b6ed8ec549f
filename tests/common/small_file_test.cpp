/*
 * Checks a reader that returns a whole file when it is a regular file within a byte limit, and
 * otherwise an error code. The files live in a temporary folder made for each test. Names are
 * given either as full paths or relative to an open folder descriptor.
 */
#include "common/small_file.h"

#include "common/unique_fd.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qm {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(SmallFile, ReadsARegularFileWithinTheLimit)
{
    TempDir dir;
    write_file(dir / "note", "twelve bytes");
    // The text is exactly 12 bytes long, so the limit is inclusive. An empty file is a success
    // with empty text, not an error.
    EXPECT_EQ(read_small_file(dir / "note", 12).value(), "twelve bytes");
    write_file(dir / "empty", "");
    EXPECT_EQ(read_small_file(dir / "empty", 12).value(), "");
}

TEST(SmallFile, ReadsRelativeToAnOpenFolder)
{
    TempDir dir;
    write_file(dir / "inner" / "note", "text");
    UniqueFd folder(::open((dir / "inner").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // The descriptor is lent: folder keeps ownership and closes it when the test ends.
    EXPECT_EQ(read_small_file(folder.get(), "note", 100).value(), "text");
}

TEST(SmallFile, RefusesWhatIsNotASmallRegularFile)
{
    TempDir dir;
    write_file(dir / "large", "thirteen byte");
    // The link leads to the 13-byte file, so following it would give file_too_large; the expected
    // error shows that the link itself is refused.
    std::filesystem::create_symlink(dir / "large", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        const char* name;
        std::errc error;
    };
    const Case cases[] = {
        {"large", std::errc::file_too_large},
        {"missing", std::errc::no_such_file_or_directory},
        {"link", std::errc::too_many_symbolic_link_levels},
        // A FIFO with no writer would block a plain open for ever.
        {"fifo", std::errc::invalid_argument},
        {"folder", std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        auto read = read_small_file(dir / c.name, 12);
        ASSERT_FALSE(read) << c.name;
        // Error codes are equal when both value and category match. make_error_code on an errc
        // gives the generic category, so the reader has to report in that category too.
        EXPECT_EQ(read.error(), std::make_error_code(c.error)) << c.name;
    }
}

}  // namespace
}  // namespace qm
