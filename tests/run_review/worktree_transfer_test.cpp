/*
 * Checks how a run's changes move from its worktree into the user's repository under each conflict
 * strategy. Each test edits the two sides separately, calls `apply_worktree_changes`, mostly
 * through `transfer`, and inspects the files, the index or the returned outcome. Where a transfer
 * must change nothing, `folder_state` is taken before and after. Where it must match git, a copy
 * of the workspace is made before the transfer, and `reference_after_patch` applies git's own
 * patch to that copy afterwards.
 */
#include "run_review/worktree_transfer.h"

#include "run_review/run_fixture.h"

#include <gtest/gtest.h>

#include <set>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// What a user sees of a repository, independent of where it lives: HEAD, the
// index and every work-tree entry (links as links) with its content.
std::string folder_state(const fs::path& root)
{
    // The staged listing holds mode, blob id and stage for each path, so a change made only in the
    // index shows up even when the files on disk are the same.
    std::string state = git(root, {"rev-parse", "HEAD"}) + git(root, {"ls-files", "--stage", "-z"});
    // The order of directory iteration is unspecified. The sorted set makes two equal folders give
    // equal strings.
    std::set<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto relative = fs::relative(it->path(), root).string();
        // Git's own data differs between a repository and its copy. `.git` can be a folder or, in
        // a linked worktree, a plain file, and recursion is only switched off for a folder.
        if (relative == ".git" || relative.starts_with(".git/")) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        // The link test has to come first, because `is_regular_file` follows links and would
        // record the target's content instead of the link.
        if (it->is_symlink())
            entries.insert(relative + " -> " + fs::read_symlink(it->path()).string());
        else if (it->is_regular_file())
            entries.insert(relative + "\n" + read_file(it->path()));
    }
    for (const auto& entry : entries)
        state += entry + '\0';
    return state;
}

WorktreeChangeSource transfer_source_of(const RunWorktree& tree)
{
    return WorktreeChangeSource{"run", tree.base, "quillmarrow/task/run", tree.worktree, std::nullopt, std::nullopt};
}

// No selection means the whole run, which is different from an empty list: that selects nothing
// and gives the outcome `empty`.
Result<ApplyOutcome, WorktreeError> transfer(const RunWorktree& tree, ConflictStrategy strategy,
                                             const std::optional<std::vector<std::string>>& selection = std::nullopt)
{
    return apply_worktree_changes(transfer_source_of(tree), tree.repo, strategy, new_cancel_flag(), selection);
}

// A copy of the workspace as it is now, links kept as links.
fs::path copy_workspace(const RunWorktree& tree)
{
    auto copy = tree.dir / "reference";
    // Without `copy_symlinks` the copy would hold the targets' contents, and its state could not
    // equal that of a workspace that has links.
    fs::copy(tree.repo, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return copy;
}

// The copy as `git diff <base> | git apply` leaves it; generated artifacts
// stay out, as the transfer leaves them out.
std::string reference_after_patch(const RunWorktree& tree, const fs::path& copy)
{
    // This stages the run's files and so changes the worktree's index, which is why the caller
    // runs the transfer first.
    git(tree.worktree, {"add", "-A"});
    // `--binary` puts the content of `img.bin` into the patch, which `git apply` needs in order to
    // recreate it. The exclusion covers only the root `node_modules`, so `web/node_modules/dep.js`
    // stays in.
    auto patch = git(tree.worktree, {"diff", "--cached", "--binary", tree.base, "--", ".", ":(exclude)node_modules"});
    write_file(tree.dir / "reference.patch", patch);
    git(copy, {"apply", (tree.dir / "reference.patch").string()});
    return folder_state(copy);
}

// Covers an edit, an addition under a name with glob characters, a binary change, a deletion, a
// move and a new link. The two `node_modules` files separate the excluded root folder from a
// nested one that is transferred.
void make_run_changes(const RunWorktree& tree)
{
    const auto& wt = tree.worktree;
    write_file(wt / "a file.txt", "changed by the run\n");
    write_file(wt / "new [dir]/star*.txt", "added\n");
    write_file(wt / "img.bin", std::string("\x01\x00\x02\x03", 4));
    fs::remove(wt / "old.txt");
    fs::rename(wt / "move me.txt", wt / "moved.txt");
    fs::create_symlink("a file.txt", wt / "link.txt");
    write_file(wt / "node_modules/dep.js", "never transferred\n");
    write_file(wt / "web/node_modules/dep.js", "nested is transferred\n");
}

RunWorktree transfer_tree()
{
    return RunWorktree({{"a file.txt", "base\n"},
                        {"old.txt", "old\n"},
                        {"move me.txt", "moving\ncontent\n"},
                        {"img.bin", std::string("\x01\x00\x02", 3)},
                        {"other.txt", "o\n"}});
}

TEST(WorktreeTransfer, WithoutConflictsEveryStrategyLeavesWhatGitDiffAndApplyWould)
{
    for (auto strategy : {ConflictStrategy::abort, ConflictStrategy::keep_workspace, ConflictStrategy::use_run}) {
        SCOPED_TRACE(static_cast<int>(strategy));
        auto tree = transfer_tree();
        make_run_changes(tree);
        // The run touches neither of these paths, so they are not conflicts and have to survive
        // the transfer unchanged.
        write_file(tree.repo / "other.txt", "the user's own edit\n");
        write_file(tree.repo / "notes.txt", "untracked note\n");
        // The copy must be taken after the user's edits and before the transfer, since it is the
        // starting point for git's own result.
        auto copy = copy_workspace(tree);

        auto outcome = transfer(tree, strategy);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->outcome, "applied");
        EXPECT_TRUE(outcome->conflicts.empty());
        EXPECT_FALSE(fs::exists(tree.repo / "node_modules"));
        EXPECT_EQ(folder_state(tree.repo), reference_after_patch(tree, copy));
    }
}

TEST(WorktreeTransfer, ConflictingPathsFollowTheStrategy)
{
    struct Case {
        ConflictStrategy strategy;
        std::string outcome;
        std::string a_text;
        std::string b_text;
    };
    // Abort is all or nothing: `b.txt` keeps its old text although only `a.txt` conflicts. The
    // other two strategies both apply `b.txt` and differ only in whose `a.txt` remains.
    for (const auto& c : std::vector<Case>{{ConflictStrategy::abort, "conflicts", "workspace\n", "b\n"},
                                           {ConflictStrategy::keep_workspace, "applied", "workspace\n", "run b\n"},
                                           {ConflictStrategy::use_run, "applied", "run\n", "run b\n"}}) {
        SCOPED_TRACE(c.outcome + c.a_text);
        RunWorktree tree({{"a.txt", "base\n"}, {"b.txt", "b\n"}, {"same.txt", "s\n"}});
        write_file(tree.worktree / "a.txt", "run\n");
        write_file(tree.worktree / "b.txt", "run b\n");
        // Both sides make the same change to this file, and it must not be reported as a conflict.
        write_file(tree.worktree / "same.txt", "both\n");
        write_file(tree.repo / "a.txt", "workspace\n");
        write_file(tree.repo / "same.txt", "both\n");
        auto source_index = git(tree.worktree, {"ls-files", "--stage"});
        auto before = folder_state(tree.repo);

        auto outcome = transfer(tree, c.strategy);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->outcome, c.outcome);
        EXPECT_EQ(outcome->conflicts, std::vector<std::string>{"a.txt"});
        EXPECT_EQ(read_file(tree.repo / "a.txt"), c.a_text);
        EXPECT_EQ(read_file(tree.repo / "b.txt"), c.b_text);
        EXPECT_EQ(read_file(tree.repo / "same.txt"), "both\n");
        if (c.strategy == ConflictStrategy::abort) {
            EXPECT_EQ(folder_state(tree.repo), before);
            EXPECT_EQ(git(tree.worktree, {"ls-files", "--stage"}), source_index);
        }
        // Only the path taken over the user's version ends up staged. `b.txt` was changed as well
        // but stays out of the index.
        if (c.strategy == ConflictStrategy::use_run) {
            EXPECT_EQ(git(tree.repo, {"diff", "--cached", "--name-only"}), "a.txt\n");
        }
    }
}

TEST(WorktreeTransfer, UseRunRemovesWhatTheRunDeletedAndCopiesLinksAsLinks)
{
    RunWorktree tree({{"doomed.txt", "d\n"}, {"pointer", "plain file\n"}});
    fs::remove(tree.worktree / "doomed.txt");
    write_file(tree.dir / "outside-secret.txt", "private\n");
    fs::remove(tree.worktree / "pointer");
    fs::create_symlink(tree.dir / "outside-secret.txt", tree.worktree / "pointer");
    // Editing both paths in the workspace makes each a conflict, so the run's deletion and its
    // link have to replace content the user changed.
    write_file(tree.repo / "doomed.txt", "the user edited it\n");
    write_file(tree.repo / "pointer", "the user edited this too\n");

    auto outcome = transfer(tree, ConflictStrategy::use_run);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->conflicts, (std::vector<std::string>{"doomed.txt", "pointer"}));
    // `symlink_status` does not follow links, so a dangling link left at this path would still be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree.repo / "doomed.txt")));
    EXPECT_EQ(git(tree.repo, {"diff", "--cached", "--name-status", "--", "doomed.txt"}), "D\tdoomed.txt\n");
    ASSERT_TRUE(fs::is_symlink(tree.repo / "pointer"));
    // The link's target is kept as it stands, so the text of the file outside is not copied into
    // the workspace.
    EXPECT_EQ(fs::read_symlink(tree.repo / "pointer"), tree.dir / "outside-secret.txt");
}

TEST(WorktreeTransfer, CopyingATreeKeepsLinksThatLeadOutOfIt)
{
    TempDir dir;
    write_file(dir / "secret.txt", "private\n");
    write_file(dir / "from/inner/file.txt", "f\n");
    fs::create_symlink(dir / "secret.txt", dir / "from/inner/out");
    fs::create_directories(dir / "elsewhere");
    write_file(dir / "elsewhere/x.txt", "x\n");
    // A link to a folder is the harder case: following it would copy `elsewhere` into the result
    // as a real folder.
    fs::create_directory_symlink(dir / "elsewhere", dir / "from/dirlink");
    ASSERT_TRUE(copy_dir_recursive(dir / "from", dir / "to"));
    EXPECT_EQ(read_file(dir / "to/inner/file.txt"), "f\n");
    EXPECT_TRUE(fs::is_symlink(dir / "to/inner/out"));
    EXPECT_TRUE(fs::is_symlink(dir / "to/dirlink"));
}

TEST(WorktreeTransfer, EmptyRunsSelectionsAndRefusedPatches)
{
    {
        RunWorktree tree;
        // For a run without changes, abort and keep-workspace report `empty`, while use-run
        // reports `applied`.
        EXPECT_EQ(transfer(tree, ConflictStrategy::abort)->outcome, "empty");
        EXPECT_EQ(transfer(tree, ConflictStrategy::keep_workspace)->outcome, "empty");
        EXPECT_EQ(transfer(tree, ConflictStrategy::use_run)->outcome, "applied");
    }
    {
        RunWorktree tree({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
        write_file(tree.worktree / "a.txt", "run a\n");
        write_file(tree.worktree / "b.txt", "run b\n");
        // An unknown path in the selection is an error and not an empty result. Neither this call
        // nor the next changes the workspace, so the same tree serves for the real selection after
        // them.
        auto unknown = transfer(tree, ConflictStrategy::abort, std::vector<std::string>{"c.txt"});
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().kind, WorktreeError::Kind::invalid_input);
        EXPECT_EQ(transfer(tree, ConflictStrategy::abort, std::vector<std::string>{})->outcome, "empty");
        EXPECT_EQ(transfer(tree, ConflictStrategy::abort, std::vector<std::string>{"b.txt"})->outcome, "applied");
        EXPECT_EQ(read_file(tree.repo / "a.txt"), "a\n");
        EXPECT_EQ(read_file(tree.repo / "b.txt"), "run b\n");
    }
    {
        // The workspace committed its own change to a path the run changed.
        RunWorktree tree({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
        write_file(tree.worktree / "a.txt", "run a\n");
        write_file(tree.worktree / "b.txt", "run b\n");
        write_file(tree.repo / "a.txt", "committed by the user\n");
        // Once committed, the user's change no longer shows as an uncommitted edit, yet the run's
        // patch does not fit. The outcome then lists both of the run's paths, including `b.txt`,
        // which the user never touched.
        commit_all(tree.repo, "user change");
        auto before = folder_state(tree.repo);
        auto outcome = transfer(tree, ConflictStrategy::abort);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->outcome, "conflicts");
        EXPECT_EQ(outcome->conflicts, (std::vector<std::string>{"a.txt", "b.txt"}));
        EXPECT_EQ(folder_state(tree.repo), before);
    }
    {
        RunWorktree tree;
        auto source = transfer_source_of(tree);
        source.applied_at = "2026-01-01T00:00:00.000Z";
        EXPECT_EQ(apply_worktree_changes(source, tree.repo, ConflictStrategy::abort, new_cancel_flag(), std::nullopt)
                      .error()
                      .kind,
                  WorktreeError::Kind::invalid_input);
    }
}

TEST(WorktreeTransfer, TheUsersDiffAndApplySettingsDoNotChangeTheTransfer)
{
    RunWorktree tree({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    // Shared by the repository and its worktree.
    git(tree.repo, {"config", "diff.noprefix", "true"});
    // Each setting can upset a patch made by plain `git diff` and `git apply`: missing `a/` and
    // `b/` prefixes, an external program in place of the diff, colour codes in the text, and
    // refusal of trailing white space.
    git(tree.repo, {"config", "diff.external", "false"});
    git(tree.repo, {"config", "color.ui", "always"});
    git(tree.repo, {"config", "apply.whitespace", "error"});
    write_file(tree.worktree / "a.txt", "a  \nwith trailing white space  \n");
    auto outcome = transfer(tree, ConflictStrategy::abort);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->outcome, "applied");
    EXPECT_EQ(read_file(tree.repo / "a.txt"), "a  \nwith trailing white space  \n");
}

TEST(WorktreeTransfer, ANameThatIsNotUtf8IsRefusedRatherThanLeftBehind)
{
    RunWorktree tree;
    write_file(tree.worktree / "fine.txt", "f\n");
    // The byte 0xFF cannot occur in UTF-8. The unchanged workspace shows that `fine.txt` is held
    // back too, so one such name refuses the whole transfer.
    write_file(tree.worktree / "bad\xff.txt", "b\n");
    auto before = folder_state(tree.repo);
    auto outcome = transfer(tree, ConflictStrategy::use_run);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, WorktreeError::Kind::invalid_input);
    EXPECT_EQ(folder_state(tree.repo), before);
}

TEST(WorktreeTransfer, RelativePathCheckAndPathspecGroups)
{
    for (const auto& [path, valid] : std::vector<std::pair<std::string, bool>>{{"a/b", true},
                                                                               {"./a", true},
                                                                               {"", false},
                                                                               {"/abs", false},
                                                                               {std::string("a\0b", 3), false},
                                                                               {"a/../b", false}})
        EXPECT_EQ(validate_git_relative_path(path), valid) << path;

    // With the ten characters of `:(literal)` each path takes 50 bytes, about 1,000,000 for all
    // 20,000, so they have to be split over several groups. Identical paths are kept, since the
    // sizes must add up to the number given.
    std::vector<std::string> paths(20000, std::string(40, 'p'));
    auto groups = literal_pathspec_groups(paths);
    EXPECT_GT(groups.size(), 1u);
    std::size_t total = 0;
    for (const auto& group : groups) {
        total += group.size();
        EXPECT_EQ(group.front(), ":(literal)" + std::string(40, 'p'));
    }
    EXPECT_EQ(total, paths.size());
}

}  // namespace
}  // namespace qm::testing
