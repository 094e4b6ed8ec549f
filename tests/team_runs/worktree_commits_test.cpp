/*
 * Checks the two ways of committing in a worktree: one stages everything first, the other takes
 * only what is already staged. Both return the resulting HEAD on success, and the tests compare
 * it, the log and the remaining status with what git itself reports. The commits must carry the
 * application's own name and not depend on a user identity.
 */
#include "team_runs/worktree_commits.h"

#include "run_review/run_fixture.h"

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

TEST(WorktreeCommits, CommitsEverythingAsTheApplicationWithoutAnyUserIdentity)
{
    RunWorktree tree;
    // No identity at all, and no guessing one from the machine.
    git(tree.repo, {"config", "--unset", "user.name"});
    git(tree.repo, {"config", "--unset", "user.email"});
    // With this setting git refuses to make up a name and address from the login and host name, so
    // a commit without an explicit identity would fail.
    git(tree.repo, {"config", "user.useConfigOnly", "true"});
    write_file(tree.worktree / "new.txt", "n\n");
    write_file(tree.worktree / "README.md", "changed\n");

    auto head = commit_all_changes(tree.worktree, "Wave 1\r\nof the run", new_cancel_flag());
    ASSERT_TRUE(head) << head.error().output.stderr_text;
    EXPECT_EQ(*head, RunWorktree::trimmed(git(tree.worktree, {"rev-parse", "HEAD"})));
    EXPECT_NE(*head, tree.base);
    // The carriage return and the newline each become a space, hence the two spaces, which keeps
    // the message on a single subject line.
    EXPECT_EQ(git(tree.worktree, {"log", "-1", "--format=%an <%ae>|%cn|%s"}),
              "Quillmarrow <quillmarrow@localhost>|Quillmarrow|Wave 1  of the run\n");
    EXPECT_EQ(git(tree.worktree, {"status", "--porcelain"}), "");
}

TEST(WorktreeCommits, NothingStagedMakesNoCommitAndLongMessagesAreCutByCharacters)
{
    RunWorktree tree;
    auto unchanged = commit_all_changes(tree.worktree, "nothing", new_cancel_flag());
    ASSERT_TRUE(unchanged);
    // With nothing to commit the call still succeeds and returns the current HEAD.
    EXPECT_EQ(*unchanged, tree.base);

    std::string message;
    for (int i = 0; i < 125; ++i)
        message += "é.";  // 250 characters, 375 bytes
    // One "é." is three bytes, so 300 bytes hold 100 of them, which is 200 characters.
    EXPECT_EQ(application_commit_message(message), message.substr(0, 300));
    write_file(tree.worktree / "a.txt", "a\n");
    git(tree.worktree, {"add", "a.txt"});
    write_file(tree.worktree / "b.txt", "left unstaged\n");
    auto head = commit_staged_changes(tree.worktree, message, new_cancel_flag());
    ASSERT_TRUE(head);
    EXPECT_EQ(git(tree.worktree, {"log", "-1", "--format=%s"}), message.substr(0, 300) + "\n");
    // The file that was not staged stays untracked after the commit.
    EXPECT_EQ(git(tree.worktree, {"status", "--porcelain"}), "?? b.txt\n");

    auto cancelled = new_cancel_flag();
    cancelled->store(true);
    EXPECT_FALSE(commit_all_changes(tree.worktree, "x", cancelled));
    EXPECT_FALSE(commit_all_changes(tree.dir / "missing", "x", new_cancel_flag()));
}

}  // namespace
}  // namespace qm::testing
