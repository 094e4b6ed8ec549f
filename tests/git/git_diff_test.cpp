#include "git/git_diff.h"
#include "git/git_fixture.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace testing;

struct DiffRepo : testing::WorkspaceRepo {
    DiffRepo()
    {
        testing::commit_files(repo, {{".gitignore", "*.log\n"},
                                     {"tracked.txt", "one\ntwo\n"},
                                     {"clean.txt", "clean\n"},
                                     {"gone.txt", "gone\n"},
                                     {"-dash.txt", "dash\n"},
                                     {"src/main.rs", "fn main() {}\n"}});
    }

    Result<WorkspaceFileDiff, CommandError> diff(const std::string& path)
    {
        return get_workspace_file_diff_command(workspaces, {id, path});
    }
};

TEST(WorkspaceFileDiff, StatesOfFiles)
{
    DiffRepo r;
    write_file(r.repo / "tracked.txt", "one\nchanged\n");
    write_file(r.repo / "debug.log", "ignored\n");
    write_file(r.repo / "-dash.txt", "dash changed\n");
    write_file(r.repo / "notes.txt", "");
    write_file(r.repo / "crlf.txt", "a\r\nb\r\n");
    write_file(r.repo / "image.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    write_file(r.repo / "data.bin", std::string("ab\0cd", 5));

    auto tracked = r.diff("tracked.txt");
    ASSERT_TRUE(tracked);
    EXPECT_EQ(tracked->status, "modified");
    EXPECT_EQ(tracked->diff, git(r.repo, {"diff", "HEAD", "--", "tracked.txt"}));
    EXPECT_NE(tracked->diff.find("+changed\n"), std::string::npos);

    auto dash = r.diff("-dash.txt");
    ASSERT_TRUE(dash);
    EXPECT_EQ(dash->status, "modified");
    EXPECT_NE(dash->diff.find("+dash changed"), std::string::npos);

    struct Case {
        const char* path;
        const char* status;
        std::string diff;
    };
    const Case cases[] = {
        {"clean.txt", "clean", ""},
        {"debug.log", "clean", ""},
        {"notes.txt", "untracked",
         "diff --git a/notes.txt b/notes.txt\nnew file mode 100644\n--- /dev/null\n+++ b/notes.txt\n@@ -0,0 +1,0 @@\n"},
        {"crlf.txt", "untracked",
         "diff --git a/crlf.txt b/crlf.txt\nnew file mode 100644\n--- /dev/null\n+++ b/crlf.txt\n@@ -0,0 +1,2 @@\n+a\n+b"},
        {"image.png", "untracked", "Binary untracked file"},
        {"data.bin", "untracked", "Binary untracked file"},
    };
    for (const auto& c : cases) {
        auto diff = r.diff(c.path);
        ASSERT_TRUE(diff) << c.path;
        EXPECT_EQ(diff->status, c.status) << c.path;
        EXPECT_EQ(diff->diff, c.diff) << c.path;
    }
}

TEST(WorkspaceFileDiff, ReadsAndAsksGitAboutTheSameNormalisedPath)
{
    DiffRepo r;
    write_file(r.repo / "src" / "main.rs", "fn main() { changed(); }\n");
    auto diff = r.diff("src\\main.rs");
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->status, "modified");
    EXPECT_NE(diff->diff.find("+fn main() { changed(); }"), std::string::npos);
}

TEST(WorkspaceFileDiff, GlobCharactersInANameAreTakenLiterally)
{
    DiffRepo r;
    // "*.txt" as a pattern would match the changed tracked.txt.
    write_file(r.repo / "*.txt", "star\n");
    git(r.repo, {"add", "--", ":(literal)*.txt"});
    git(r.repo, {"commit", "-q", "-m", "star"});
    write_file(r.repo / "tracked.txt", "changed\n");
    auto diff = r.diff("*.txt");
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->status, "clean");
}

TEST(WorkspaceFileDiff, FileErrorsComeBeforeGit)
{
    DiffRepo r;
    std::filesystem::remove(r.repo / "gone.txt");
    std::filesystem::create_symlink("/etc/hostname", r.repo / "escape.txt");
    struct Case {
        const char* path;
        const char* code;
    };
    const Case cases[] = {
        {"gone.txt", "FILE_NOT_FOUND"},
        {"../x", "INVALID_WORKSPACE_PATH"},
        {"/etc/passwd", "INVALID_WORKSPACE_PATH"},
        {"C:\\x", "INVALID_WORKSPACE_PATH"},
        {"escape.txt", "WORKSPACE_PATH_ESCAPE"},
        {"src", "WORKSPACE_FILE_NOT_REGULAR"},
    };
    for (const auto& c : cases) {
        auto diff = r.diff(c.path);
        ASSERT_FALSE(diff) << c.path;
        EXPECT_EQ(testing::code_of(diff.error()), c.code) << c.path;
    }
    auto unknown = get_workspace_file_diff_command(r.workspaces, {"missing", "clean.txt"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(testing::code_of(unknown.error()), "WORKSPACE_NOT_FOUND");
}

TEST(WorkspaceFileDiff, OutsideARepositoryIsUnavailableAndUnbornHeadHasNoDiff)
{
    TempDir dir;
    testing::isolate_git_config();
    write_file(dir / "plain" / "a.txt", "a\n");
    FakeWorkspaces workspaces;
    auto plain = workspaces.add(dir / "plain", "plain");
    auto reply = get_workspace_file_diff_command(workspaces, {plain, "a.txt"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(boost::json::serialize(record::write(*reply)), R"({"diff":"","status":"unavailable"})");

    auto repo = make_repo(dir / "repo");
    write_file(repo / "a.txt", "a\n");
    git(repo, {"add", "a.txt"});
    auto unborn = workspaces.add(repo, "unborn");
    auto staged = get_workspace_file_diff_command(workspaces, {unborn, "a.txt"});
    ASSERT_TRUE(staged);
    EXPECT_EQ(boost::json::serialize(record::write(*staged)), R"({"diff":"","status":"modified"})");
}

}  // namespace
}  // namespace qm
