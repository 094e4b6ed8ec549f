// Files named by an agent or the user resolve inside the agent's folder
// only, links included.

#include "personal_agents/agent_files.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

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
