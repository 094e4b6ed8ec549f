// The relative path rule, resolving documents inside a workspace, and file
// URIs both ways.

#include "lsp/paths.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;

TEST(ValidateLspRelativePath, FollowsTheRule)
{
    // The rule works on the text alone, and none of these files exist. Empty, "." and ".."
    // segments are refused, while a name that merely begins with a dot passes. The two long names
    // mark the limit: 4096 characters pass and 4097 do not.
    const std::pair<std::string, bool> cases[] = {
        {"a/b.ts", true},
        {".hidden/x", true},
        {"a\\b", false},
        {"/a", false},
        {"a//b", false},
        {"a/", false},
        {"./a", false},
        {"a/../b", false},
        {"C:x", false},
        {"", false},
        {std::string(4096, 'a'), true},
        {std::string(4097, 'a'), false},
    };
    for (const auto& [path, valid] : cases)
        EXPECT_EQ(validate_lsp_relative_path(path).has_value(), valid) << path.substr(0, 20);
    EXPECT_TRUE(validate_lsp_workspace_id(std::string(256, 'w')));
    EXPECT_FALSE(validate_lsp_workspace_id(std::string(257, 'w')));
    EXPECT_FALSE(validate_lsp_workspace_id("a\\b"));
}

TEST(ResolveLspDocumentPath, StaysInsideTheWorkspace)
{
    testing::TempDir temp;
    auto root = temp / "ws";
    testing::write_file(root / "src" / "a b%.ts", "x");
    testing::write_file(temp / "outside.ts", "x");
    // By its text the path link.ts is inside the workspace. Its target is not, so the check has to
    // follow the link.
    fs::create_symlink(temp / "outside.ts", root / "link.ts");
    struct Case {
        const char* path;
        const char* failure;
    };
    // A null failure means the path must resolve. The folder src gets the same text as a file
    // outside. "../outside.ts" names a file that exists, yet it fails as an invalid path, so the
    // path rule runs before the file is looked up.
    const Case cases[] = {
        {"src/a b%.ts", nullptr},
        {"link.ts", "workspace document is outside the selected workspace"},
        {"src", "workspace document is outside the selected workspace"},
        {"missing.ts", "workspace document was not found"},
        {"../outside.ts", "workspace file path is invalid"},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_lsp_document_path(root, c.path);
        if (c.failure)
            EXPECT_EQ(resolved.error(), c.failure) << c.path;
        else
            ASSERT_TRUE(resolved) << c.path;
    }
    auto uri = lsp_document_uri(root / "src" / "a b%.ts");
    ASSERT_TRUE(uri);
    // The space becomes %20 and the percent sign %25. Left as it is, a percent sign would be taken
    // for the start of an escape when the URI is read back.
    EXPECT_EQ(*uri, "file://" + fs::canonical(root).string() + "/src/a%20b%25.ts");
    auto canonical_root = fs::canonical(root);
    EXPECT_EQ(workspace_relative_path_from_uri(canonical_root, *uri), "src/a b%.ts");
    // This file exists, so the refusal comes from its place outside the root.
    EXPECT_EQ(workspace_relative_path_from_uri(canonical_root, *lsp_document_uri(temp / "outside.ts")), std::nullopt);
    EXPECT_EQ(workspace_relative_path_from_uri(canonical_root, "https://x/src/a.ts"), std::nullopt);
    // This one would lie inside the root but does not exist, and that too gives no relative path.
    EXPECT_EQ(workspace_relative_path_from_uri(canonical_root, "file://" + canonical_root.string() + "/gone.ts"),
              std::nullopt);
}

}  // namespace
}  // namespace qm::lsp
