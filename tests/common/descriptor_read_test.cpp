/*
 * Reads one file repeatedly through the same descriptor, checking limits, the end of the file and
 * the error number.
 */
#include "common/descriptor_read.h"
#include "common/unique_fd.h"
#include "support/temp_dir.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

TEST(DescriptorRead, StopsAtTheLimitOrTheEnd)
{
    TempDir folder;
    write_file(folder / "f", std::string(40'000, 'a') + "tail");
    UniqueFd fd(::open((folder / "f").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(read_descriptor(fd.get(), 10)->size(), 10u);
    // Continues where the last read stopped: 40,004 bytes in the file less the 10 already taken.
    EXPECT_EQ(read_descriptor(fd.get(), 100'000)->size(), 39'994u);
    EXPECT_EQ(*read_descriptor(fd.get(), 4, 40'000), "tail");
    EXPECT_EQ(read_descriptor(fd.get(), 4)->size(), 0u);
    EXPECT_EQ(read_descriptor(-1, 4).error(), EBADF);
}

}  // namespace
}  // namespace qm::testing
