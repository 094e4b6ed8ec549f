// Files named by an agent or the user resolve inside the agent's folder
// only, links included.

#include "personal_agents/agent_files.h"
#include "support/temp_dir.h"

#include <boost/json/parse.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// Builds small folders on disk and checks how a named file is resolved inside the agent's files
// folder, how the folder is listed, and how one file is read as JSON. Resolving judges the text of
// the path first and then where it leads, and its errors tell the two apart. Reading refuses a
// path that climbs out with the same error, and adds limits on size and content.
TEST(AgentFileResolution, ConfinesPathsToTheFilesFolder)
{
    TempDir root;
    auto files = root / "files";
    write_file(files / "notes" / "plan.md", "plan");
    write_file(root / "settings.json", "{}");
    fs::create_symlink(root / "settings.json", files / "escape.md");
    fs::create_symlink(files / "notes" / "plan.md", files / "inside.md");
    fs::create_directories(root / "files2");
    write_file(root / "files2" / "x.md", "x");
    ::mkfifo((files / "pipe.md").c_str(), 0600);

    const std::string choose = "Choose a file inside this agent's files folder.";
    const std::string outside = "The file is outside this agent's folder.";
    struct Case {
        std::string path;
        std::string error;  // empty: resolves to notes/plan.md
    };
    // The first error is for the spelling alone: a/../b.md is refused although it never leaves the
    // folder, while a doubled slash or a dot in the middle passes. The second is for what exists
    // but is no regular file inside the folder: a link leading out, a directory, a pipe.
    std::vector<Case> cases{
        {"notes/plan.md", ""},
        {"notes//plan.md", ""},
        {"notes/./plan.md", ""},
        {"inside.md", ""},
        {"./plan.md", choose},
        {"/etc/hosts", choose},
        {"../settings.json", choose},
        {"a/../b.md", choose},
        {"C:plan.md", choose},
        {"notes\\plan.md", choose},
        {"", choose},
        {"escape.md", outside},
        {"notes", outside},
        {"pipe.md", outside},
        {"missing.md", "The file does not exist."},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_agent_file(files, c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(resolved) << c.path << ": " << resolved.error();
            // The answer has its links followed, so inside.md comes back as notes/plan.md. Taking
            // the canonical path here also keeps the comparison right when the temporary directory
            // itself lies behind a link.
            EXPECT_EQ(*resolved, fs::canonical(files / "notes" / "plan.md")) << c.path;
        } else {
            ASSERT_FALSE(resolved) << c.path;
            EXPECT_EQ(resolved.error(), c.error) << c.path;
        }
    }
    EXPECT_EQ(resolve_agent_file(root / "missing", "plan.md").error(), "The agent folder is unavailable.");
}

}  // namespace
}  // namespace qm::testing

namespace qm::testing {
namespace {

TEST(AgentFiles, ListsRegularFilesWithinItsLimits)
{
    TempDir root;
    auto files = root / "files";
    fs::create_directories(files);
    EXPECT_EQ(list_agent_files(files)->size(), 0u);
    write_file(files / "b.md", "b");
    write_file(files / "a" / "x.md", "x");
    write_file(files / "1" / "2" / "3" / "4" / "5" / "6" / "deep.md", "six levels");
    write_file(files / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "deeper.md", "seven levels");
    fs::create_symlink(files / "b.md", files / "link.md");
    auto listed = list_agent_files(files);
    ASSERT_TRUE(listed);
    // Paths are relative to the folder and sorted. The file six folders down is listed and the one
    // seven down is not; link.md is left out although its target is inside.
    EXPECT_EQ(*listed, (std::vector<std::string>{"1/2/3/4/5/6/deep.md", "a/x.md", "b.md"}));
    // With the three files listed above this makes 603, so the list is cut at 500 and still counts
    // as a success.
    for (int i = 0; i < 600; ++i)
        write_file(files / "many" / (std::to_string(i) + ".txt"), "");
    EXPECT_EQ(list_agent_files(files)->size(), 500u);
    EXPECT_EQ(list_agent_files(root / "missing").error(), "The files could not be listed.");
}

TEST(AgentFiles, ReadsTextImagesAndBinaryByTheirLimits)
{
    TempDir root;
    auto files = root / "files";
    write_file(files / "notes.md", "# Notes\n");
    // The upper-case ending is still taken as JPEG, and these three bytes are /9j/ in base64.
    write_file(files / "photo.JPG", std::string("\xff\xd8\xff", 3));
    // The explicit length keeps the zero byte, at which a string made from the bare literal would
    // end.
    write_file(files / "data.bin", std::string("a\0b", 3));
    // 8 x 1024 x 1024 = 8,388,608 bytes is the largest size still read; the next file has one byte
    // more.
    write_file(files / "exact.txt", std::string(8'388'608, 'x'));
    write_file(files / "large.txt", std::string(8'388'609, 'x'));
    auto text = read_agent_file(files, "notes.md");
    EXPECT_EQ(*text, boost::json::parse(R"({"binary":false,"content":"# Notes\n","mime":"text/plain"})"));
    EXPECT_EQ(*read_agent_file(files, "photo.JPG"),
              boost::json::parse(R"({"binary":true,"content":"/9j/","mime":"image/jpeg"})"));
    EXPECT_EQ(*read_agent_file(files, "data.bin"),
              boost::json::parse(R"({"binary":true,"content":"","mime":"application/octet-stream"})"));
    EXPECT_TRUE(read_agent_file(files, "exact.txt"));
    EXPECT_EQ(read_agent_file(files, "large.txt").error(), "Open files larger than 8 MB from the agent's folder.");
    EXPECT_EQ(read_agent_file(files, "../x").error(), "Choose a file inside this agent's files folder.");
}

}  // namespace
}  // namespace qm::testing
