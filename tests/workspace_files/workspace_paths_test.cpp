/*
 * Checks how a path given as text becomes a file inside a workspace, and which paths are refused
 * with which error. A table of paths runs against one folder full of links. The root is made
 * canonical first, since resolved paths are compared with it. A further test changes the folder
 * after resolving, to show that the result stays tied to the folder that was checked and not to
 * its name.
 */
#include "workspace_files/workspace_paths.h"

#include "support/temp_dir.h"
#include "workspace_files/file_errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace qm {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A workspace with links that stay inside, links that lead out, and a file
// outside that nothing may reach.
struct LinkedWorkspace {
    // Declared first because both paths below are built from it.
    TempDir temp;
    fs::path root = temp / "ws";
    fs::path outside = temp / "outside";

    LinkedWorkspace()
    {
        write_file(root / "src/main.rs", "fn main() {}\n");
        write_file(root / "README.md", "# readme\n");
        write_file(root / "a..b/c", "c\n");
        write_file(outside / "secret.txt", "secret\n");
        // A relative target is read from the folder that holds the link, so this one leads to the
        // sibling of the workspace.
        fs::create_directory_symlink("../outside", root / "docs");
        fs::create_directory_symlink(outside, root / "abs");
        fs::create_symlink("../outside/secret.txt", root / "secret_link");
        fs::create_directory_symlink("src", root / "inner");
        fs::create_directory_symlink(root / "src", root / "inner_abs");
        // Steps out of the workspace and back in. Only the final place counts, so this link is
        // accepted.
        fs::create_directory_symlink("../ws/src", root / "back");
        fs::create_symlink("src/main.rs", root / "file_link");
        // Points to itself, so following it never reaches a file.
        fs::create_symlink("loop", root / "loop");
    }
};

TEST(WorkspacePaths, ResolvesInsideAndRefusesTheRest)
{
    LinkedWorkspace w;
    auto root = canonical_workspace_root(w.root).value();
    // 2048 times "a/" is exactly 4096 bytes, the longest path accepted. It passes the length check
    // and fails as not found, while one more byte makes it invalid.
    std::string deep;
    while (deep.size() < 4096)
        deep += "a/";
    deep.resize(4096);

    struct Case {
        std::string text;
        bool allow_empty;
        std::optional<CommandError> error;
        std::string relative = {};
        fs::path absolute = {};
    };
    // The relative path keeps the links as asked for, with backslashes turned and a trailing slash
    // dropped; the absolute path has the links followed. Dots are refused only as a whole ".."
    // part, so "a..b" passes. The explicit length of 11 keeps the NUL in the last text, which
    // would otherwise shrink to the valid "README.md".
    const Case cases[] = {
        {"src\\main.rs", false, {}, "src/main.rs", root / "src/main.rs"},
        {"src/", false, {}, "src", root / "src"},
        {"./README.md", false, {}, "./README.md", root / "README.md"},
        {"a..b/c", false, {}, "a..b/c", root / "a..b/c"},
        {"", true, {}, "", root},
        {".", false, {}, ".", root},
        {"inner/main.rs", false, {}, "inner/main.rs", root / "src/main.rs"},
        {"inner_abs/main.rs", false, {}, "inner_abs/main.rs", root / "src/main.rs"},
        {"back/main.rs", false, {}, "back/main.rs", root / "src/main.rs"},
        {"file_link", false, {}, "file_link", root / "src/main.rs"},
        {"", false, INVALID_WORKSPACE_PATH},
        {"/etc/passwd", false, INVALID_WORKSPACE_PATH},
        {"../x", false, INVALID_WORKSPACE_PATH},
        {"a/../b", false, INVALID_WORKSPACE_PATH},
        {"C:\\x", false, INVALID_WORKSPACE_PATH},
        {"a:b.txt", false, INVALID_WORKSPACE_PATH},
        {"\\\\server\\share", false, INVALID_WORKSPACE_PATH},
        {deep + "a", false, INVALID_WORKSPACE_PATH},
        {deep, false, FILE_NOT_FOUND},
        {"missing.txt", false, FILE_NOT_FOUND},
        {"docs/secret.txt", false, WORKSPACE_PATH_ESCAPE},
        {"abs/secret.txt", false, WORKSPACE_PATH_ESCAPE},
        {"secret_link", false, WORKSPACE_PATH_ESCAPE},
        {"docs", false, WORKSPACE_PATH_ESCAPE},
        {"loop", false, WORKSPACE_FILE_IO},
        {"README.md/x", false, WORKSPACE_FILE_IO},
        {std::string("README.md\0x", 11), false, WORKSPACE_FILE_IO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        auto resolved = resolve_workspace_file_path(root, c.text, c.allow_empty);
        if (c.error) {
            ASSERT_FALSE(resolved);
            EXPECT_STREQ(resolved.error().code, c.error->code);
            continue;
        }
        ASSERT_TRUE(resolved) << resolved.error().code;
        EXPECT_EQ(resolved->relative_path, c.relative);
        EXPECT_EQ(resolved->absolute_path, c.absolute);
    }
}

TEST(WorkspacePaths, CanonicalRoot)
{
    LinkedWorkspace w;
    fs::create_directory_symlink(w.root, w.temp / "root_link");
    // A workspace opened through a link has the real folder as its root.
    EXPECT_EQ(canonical_workspace_root(w.temp / "root_link").value(), w.root);
    EXPECT_STREQ(canonical_workspace_root(w.temp / "gone").error().code, "FILE_NOT_FOUND");
    EXPECT_STREQ(canonical_workspace_root(w.root / "README.md").error().code, "INVALID_WORKSPACE_PATH");
}

// The resolution holds the folder open: a folder renamed away and replaced
// by a link to the outside after the check still leads to the real folder.
TEST(WorkspacePaths, FolderSwappedForALinkAfterResolution)
{
    LinkedWorkspace w;
    auto root = canonical_workspace_root(w.root).value();
    auto resolved = resolve_workspace_file_path(root, "src/main.rs", false).value();
    fs::rename(root / "src", root / "moved");
    fs::create_directory_symlink(w.outside, root / "src");
    // Gives the outside folder a file of the same name, so looking the path up again would succeed
    // and return the wrong text instead of merely failing.
    write_file(w.outside / "main.rs", "outside\n");
    // Opens by name within the folder held since the resolution, which is now called "moved".
    auto fd = resolved.open(O_RDONLY).value();
    char buffer[64] = {};
    auto got = ::read(fd.get(), buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), "fn main() {}\n");
}

}  // namespace
}  // namespace qm
