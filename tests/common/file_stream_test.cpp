/*
 * Writes and reads a file through the stream wrappers, looking up the process's own descriptors to
 * confirm that both are closed on exec, then checks that a failed open shows in the stream state.
 */
#include "common/file_stream.h"

#include "support/proc_scan.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <iterator>
#include <string>

namespace qm {
namespace {

// The flags of this process's descriptors that lead to `path`.
std::vector<unsigned long> flags_of_descriptors_to(const std::filesystem::path& path)
{
    std::vector<unsigned long> flags;
    for (const auto& descriptor : testing::open_descriptors(::getpid()))
        if (descriptor.target == path.string())
            flags.push_back(descriptor.flags);
    return flags;
}

TEST(FileStream, WritesAndReadsThroughADescriptorClosedOnExec)
{
    testing::TempDir temp;
    auto path = temp / "file";
    // Longer than the text written next, so old bytes would show in the final comparison if
    // opening did not truncate.
    testing::write_file(path, "an older, longer content");
    {
        OutputFileStream out(path);
        ASSERT_TRUE(out);
        out << "line one\nline two\n";
        auto flags = flags_of_descriptors_to(path);
        // Stops the test before front() is called on an empty vector.
        ASSERT_EQ(flags.size(), 1u);
        EXPECT_TRUE(flags.front() & testing::CLOSE_ON_EXEC_FLAG);
    }
    // Opened after the block has destroyed out, which flushes the text and leaves this stream as
    // the only one on the path.
    InputFileStream in(path);
    ASSERT_TRUE(in);
    auto flags = flags_of_descriptors_to(path);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_TRUE(flags.front() & testing::CLOSE_ON_EXEC_FLAG);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "line one\nline two\n");
}

TEST(FileStream, AFileThatCannotBeOpenedFailsTheStream)
{
    testing::TempDir temp;
    InputFileStream missing(temp / "missing");
    EXPECT_TRUE(missing.fail());
    std::string line;
    EXPECT_FALSE(std::getline(missing, line));
    OutputFileStream nowhere(temp / "no-folder" / "file");
    EXPECT_TRUE(nowhere.fail());
}

}  // namespace
}  // namespace qm
