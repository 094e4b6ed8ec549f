/*
 * Checks that `add_git_worktree` makes worktrees only below a given root and on branches with the
 * `quillmarrow/` prefix, and checks the path and name helpers beside it. Each worktree test builds
 * a real repository with one commit in a temporary folder, then adds worktrees through the
 * fixture. Errors fall into two kinds: `invalid_input` for what the function refuses itself, and
 * `process` for what git refuses.
 */
#include "git/git_fixture.h"
#include "git/worktree.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace testing;

// The members are initialised in declaration order, so `dir` must stay before the two paths built
// from it. The commit gives `HEAD` something to point at, and `root` is left for the code under
// test to create.
struct WorktreeRepo {
    TempDir dir;
    std::filesystem::path repo = make_repo(dir / "repo");
    std::filesystem::path root = dir / "data" / "worktrees";

    WorktreeRepo()
    {
        write_file(repo / "a.txt", "a\n");
        commit_all(repo, "base");
    }

    Result<WorktreeInfo, WorktreeError> add(const std::filesystem::path& path, const std::string& branch)
    {
        return add_git_worktree(repo, root, {branch, path}, "HEAD", new_cancel_flag());
    }
};

TEST(AddGitWorktree, CreatesTheRootAndAWorktreeOnANewBranch)
{
    WorktreeRepo r;
    auto info = r.add(r.root / "ws" / "task" / "run", "quillmarrow/ws/run-1");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->path, r.root / "ws" / "task" / "run");
    EXPECT_EQ(info->branch, "quillmarrow/ws/run-1");
    EXPECT_EQ(info->base, "HEAD");
    EXPECT_EQ(testing::read_file(info->path / "a.txt"), "a\n");
    EXPECT_EQ(std::string(trim_end(git(info->path, {"branch", "--show-current"}))), "quillmarrow/ws/run-1");
}

TEST(AddGitWorktree, RefusesPathsAndBranchesOutsideItsBounds)
{
    WorktreeRepo r;
    std::filesystem::create_directories(r.dir / "outside");
    std::filesystem::create_directories(r.root);
    std::filesystem::create_symlink(r.dir / "outside", r.root / "link");
    std::filesystem::create_directories(r.root / "taken");
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string branch;
    };
    // Apart from the last two, each case has a valid branch and a bad path, and those two have a
    // free path and a bad branch, so one rule is tested at a time.
    const Case cases[] = {
        {"sibling of the root", r.dir / "data" / "elsewhere", "quillmarrow/x"},
        {"prefix but not a component", r.dir / "data" / "worktrees-2" / "x", "quillmarrow/x"},
        {"through a link out of the root", r.root / "link" / "run", "quillmarrow/x"},
        {"dot dot", r.root / "a" / ".." / ".." / "escape", "quillmarrow/x"},
        {"existing path", r.root / "taken", "quillmarrow/x"},
        {"branch outside the prefix", r.root / "fresh", "feature/x"},
        {"branch shorter than the prefix", r.root / "fresh", "quillmarro"},
    };
    for (const auto& c : cases) {
        auto info = r.add(c.path, c.branch);
        ASSERT_FALSE(info) << c.name;
        EXPECT_EQ(info.error().kind, WorktreeError::Kind::invalid_input) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(r.dir / "outside"));
    // Git's own lines say "worktree", so the plural can only come from a path under the root.
    EXPECT_EQ(git(r.repo, {"worktree", "list", "--porcelain"}).find("worktrees"), std::string::npos);
    // The bare prefix passes the check; git itself then refuses the name.
    auto bare = r.add(r.root / "bare-prefix", "quillmarrow/");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().kind, WorktreeError::Kind::process);
}

TEST(AddGitWorktree, AnExistingBranchIsGitsRefusal)
{
    WorktreeRepo r;
    git(r.repo, {"branch", "quillmarrow/taken"});
    auto info = r.add(r.root / "run", "quillmarrow/taken");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, WorktreeError::Kind::process);
    EXPECT_NE(info.error().failure.output.stderr_text.find("already exists"), std::string::npos);
}

TEST(WorktreeNames, ShortIdSuffixAndBytePrefix)
{
    EXPECT_EQ(short_id_suffix(std::string("3f2a9c1e-0000-4000-8000-000000000001")), "-3f2a9c1e");
    EXPECT_EQ(short_id_suffix(std::string("abcde")), "-abcde");
    EXPECT_EQ(short_id_suffix(std::nullopt), std::nullopt);
    EXPECT_EQ(byte_prefix_checked("abc", 8), "abc");
    // The last two bytes are one UTF-8 character. A cut at 3 would split it, so the prefix shrinks
    // to 2 bytes.
    EXPECT_EQ(byte_prefix_checked("ab\xC3\xA9", 3), "ab");
    auto resolved = resolve_path_under_root("/tmp", "");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, "/tmp");
    EXPECT_FALSE(resolve_path_under_root("/tmp", "/etc"));

    EXPECT_EQ(normalize_path_lexically("/data/ws/", "a/./b/../c").value(), "/data/ws/a/c");
    // The result would be `/data/ws-other/x`, which begins with the same text as the root but is a
    // different folder.
    EXPECT_FALSE(normalize_path_lexically("/data/ws", "../ws-other/x"));
    EXPECT_FALSE(normalize_path_lexically("/data/ws", "/etc"));
}

}  // namespace
}  // namespace qm
