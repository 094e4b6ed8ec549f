/*
 * Checks the review built from a run's worktree against what git reports, and checks the small
 * parsers and validators behind it. The main test lays out a worktree, lets
 * `build_worktree_review` read it, and only then calls `git_listing`, because that helper stages
 * everything and so changes the index. `source_of` gives the other tests a valid source, in which
 * they spoil one field at a time to reach a particular error or empty result. The last tests pin
 * the limits on file size and on captured git output at which reading fails instead of truncating.
 */
#include "run_review/run_review.h"

#include "run_review/run_fixture.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <map>

namespace qm::testing {
namespace {

// Gives a source that passes the checks, so a test that clears or replaces one field knows that
// field caused the outcome. The default status is the one from which a run can be applied.
RunReviewSource source_of(const RunWorktree& tree, AgentRunStatus status = AgentRunStatus::completed)
{
    RunReviewSource source;
    source.run_id = "run-1";
    source.base_commit = tree.base;
    source.branch_name = "quillmarrow/task/run";
    source.worktree_path = tree.worktree.string();
    source.status = status;
    return source;
}

// Counts stay empty for a binary file, for which git prints a dash instead of a number. That keeps
// "no line count" distinct from a count of zero.
struct Expected {
    std::string status;
    std::optional<std::int64_t> additions;
    std::optional<std::int64_t> deletions;
};

// What git itself says once everything is staged: name-status and numstat
// over the index against the base, both NUL-separated.
std::map<std::string, Expected> git_listing(const RunWorktree& tree)
{
    // Untracked files appear in a diff against the index only after staging. This alters the
    // worktree's index, so a test must build the review it wants to compare before calling this
    // function.
    git(tree.worktree, {"add", "-A"});
    auto names = git(tree.worktree, {"diff", "--cached", "--name-status", "--find-renames", "-z", tree.base});
    auto counts = git(tree.worktree, {"diff", "--cached", "--numstat", "--find-renames", "-z", tree.base});
    std::map<std::string, Expected> listing;
    std::vector<std::string> tokens;
    for (auto piece : split_nul(names))
        tokens.emplace_back(piece);
    // With `-z` a record is a status followed by one path, or by two for a rename or copy. `R100`,
    // `old`, `new` therefore advances by three and is filed under `new`, while `M`, `path`
    // advances by two. Only the first character of the status is used, which drops the similarity
    // score.
    for (std::size_t i = 0; i < tokens.size();) {
        auto letter = tokens[i][0];
        auto path = (letter == 'R' || letter == 'C') ? tokens[i + 2] : tokens[i + 1];
        i += (letter == 'R' || letter == 'C') ? 3 : 2;
        listing[path].status = std::string(name_status_text(std::string(1, letter)));
    }
    std::size_t pos = 0;
    while (pos < counts.size()) {
        auto tab1 = counts.find('\t', pos);
        auto tab2 = counts.find('\t', tab1 + 1);
        auto added = counts.substr(pos, tab1 - pos);
        auto deleted = counts.substr(tab1 + 1, tab2 - tab1 - 1);
        pos = tab2 + 1;
        std::string path;
        // In `--numstat -z` output a rename leaves the path field empty and puts both names after
        // it: `1\t0\t\0old\0new\0`. A NUL right after the second tab therefore means two names
        // follow, and the second is the key. An ordinary record such as `3\t1\tpath\0` takes the
        // other branch.
        if (counts[pos] == '\0') {
            auto old_end = counts.find('\0', pos + 1);
            auto new_end = counts.find('\0', old_end + 1);
            path = counts.substr(old_end + 1, new_end - old_end - 1);
            pos = new_end + 1;
        } else {
            auto end = counts.find('\0', pos);
            path = counts.substr(pos, end - pos);
            pos = end + 1;
        }
        auto& entry = listing[path];
        // A dash marks a binary file. Skipping it leaves the count unset and keeps `stoll` from
        // throwing on text that is not a number.
        if (added != "-")
            entry.additions = std::stoll(added);
        if (deleted != "-")
            entry.deletions = std::stoll(deleted);
    }
    return listing;
}

TEST(RunReview, CountsMatchGitForEveryKindOfChangeAndAwkwardNames)
{
    // The names contain a space, a tab, a newline and glob characters, which break any reader that
    // splits on whitespace or passes a name to git as a pattern. Contents with a NUL byte need the
    // explicit length 7, or the string would end at the first NUL.
    RunWorktree tree({{"dir with space/a file.txt", "one\ntwo\nthree\n"},
                      {"tab\tname.txt", "a\nb\n"},
                      {"new\nline.txt", "x\n"},
                      {"star*.txt", "gone\nsoon\n"},
                      {"brack[et].txt", "alpha\nbeta\ngamma\ndelta\nepsilon\n"},
                      {"img.bin", std::string("\x89PNG\0\0\x01", 7)},
                      {"keep.txt", "same\n"}});
    const auto& wt = tree.worktree;
    write_file(wt / "dir with space/a file.txt", "one\nTWO\nthree\nfour\n");
    write_file(wt / "tab\tname.txt", "a\n");
    write_file(wt / "new\nline.txt", "x\ny\nz\n");
    std::filesystem::remove(wt / "star*.txt");
    git(wt, {"mv", "brack[et].txt", "renamed [x].txt"});
    // The rename is already staged by `git mv`, and this edit on top of it is not. Five of the six
    // lines are unchanged, so the file stays similar enough for git to pair it with its old name
    // and report a rename with one addition.
    write_file(wt / "renamed [x].txt", "alpha\nbeta\ngamma\ndelta\nepsilon\nzeta\n");
    write_file(wt / "img.bin", std::string("\x89PNG\0\0\x02", 7));
    // The last line has no newline, yet git counts it, so this file has two additions.
    write_file(wt / "ünïcode ñame.txt", "first\nsecond");
    write_file(wt / "blob.bin", std::string("bin\0ary", 7));
    write_file(wt / "staged.txt", "s\n");
    git(wt, {"add", "staged.txt"});
    // Only `node_modules` at the root counts as a generated artifact. The nested one written next
    // has to appear in the review.
    write_file(wt / "node_modules/pkg/index.js", "module.exports = 1;\n");
    write_file(wt / "web/node_modules/x.js", "nested\n");

    // The review must come before `git_listing`, so that it sees the mixture of staged, unstaged
    // and untracked changes rather than a fully staged index.
    auto review = build_worktree_review(source_of(tree));
    ASSERT_TRUE(review);
    auto expected = git_listing(tree);
    std::erase_if(expected, [](const auto& entry) { return is_generated_artifact_path(entry.first); });

    // Equal sizes together with the lookup of each reviewed path below show that nothing is
    // missing, not just that the reported files are right.
    ASSERT_EQ(review->files.size(), expected.size());
    std::int64_t additions = 0;
    std::int64_t deletions = 0;
    for (const auto& file : review->files) {
        SCOPED_TRACE(file.path);
        ASSERT_TRUE(expected.contains(file.path));
        const auto& want = expected.at(file.path);
        EXPECT_EQ(file.status, want.status);
        EXPECT_EQ(file.additions, want.additions);
        EXPECT_EQ(file.binary, !want.additions.has_value());
        // An untracked binary file has nothing git compared: deletions 0.
        if (file.path == "blob.bin")
            EXPECT_EQ(file.deletions, 0);
        else
            EXPECT_EQ(file.deletions, want.deletions);
        // A binary file without counts adds zero to the totals.
        additions += file.additions.value_or(0);
        deletions += file.deletions.value_or(0);
    }
    EXPECT_EQ(review->total_additions, additions);
    EXPECT_EQ(review->total_deletions, deletions);
    EXPECT_TRUE(std::is_sorted(review->files.begin(), review->files.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));
    EXPECT_TRUE(review->can_apply);
}

TEST(RunReview, EmptyAndFailingSources)
{
    RunWorktree tree;
    auto unchanged = build_worktree_review(source_of(tree));
    ASSERT_TRUE(unchanged);
    EXPECT_TRUE(unchanged->files.empty());
    EXPECT_FALSE(unchanged->can_apply);
    // The whole text is compared, so this pins the key order, the explicit `null` for
    // `verification` and the presence of zero totals, not only the values.
    EXPECT_EQ(boost::json::serialize(record::write(*unchanged)),
              R"({"baseCommit":")" + tree.base +
                  R"(","branchName":"quillmarrow/task/run","canApply":false,"files":[],"runId":"run-1",)"
                  R"("totalAdditions":0,"totalDeletions":0,"verification":null})");

    // Both the id and the path are blank here, and the expected message shows that the id is
    // checked first.
    auto no_id = source_of(tree);
    no_id.run_id.clear();
    no_id.worktree_path.clear();
    EXPECT_EQ(build_worktree_review(no_id).error().message, std::string_view(RUN_ID_EMPTY_MESSAGE));

    // A source without a base commit has nothing to compare against, and that gives an empty
    // review, not an error.
    auto no_base = source_of(tree);
    no_base.base_commit.clear();
    EXPECT_TRUE(build_worktree_review(no_base)->files.empty());

    auto bad_base = source_of(tree);
    // Git would take a revision that begins with a dash for an option, so it has to be refused as
    // a revision.
    bad_base.base_commit = "--output=/tmp/x";
    EXPECT_EQ(build_worktree_review(bad_base).error().kind, RunReviewError::Kind::InvalidRevision);

    // The worktree still exists on disk here, so the message follows from `cleaned_at` alone.
    auto cleaned = source_of(tree);
    cleaned.cleaned_at = "2026-01-01T00:00:00.000Z";
    EXPECT_EQ(build_worktree_review(cleaned).error().message, std::string_view(WORKTREE_CLEANED_MESSAGE));

    auto gone = source_of(tree);
    gone.worktree_path = (tree.dir / "missing").string();
    EXPECT_EQ(build_worktree_review(gone).error().message, std::string_view(WORKTREE_UNAVAILABLE_MESSAGE));

    // An existing plain directory yields an empty review, whereas the missing directory above is
    // an error.
    auto not_git = source_of(tree);
    std::filesystem::create_directories(tree.dir / "plain");
    not_git.worktree_path = (tree.dir / "plain").string();
    auto empty = build_worktree_review(not_git);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->files.empty());

    // One byte over the read limit fails the whole review, so a file that is too large is not
    // silently left out of the listing.
    write_file(tree.worktree / "huge.txt", std::string(RUN_FILE_READ_LIMIT + 1, 'x'));
    EXPECT_EQ(build_worktree_review(source_of(tree)).error().message, std::string_view(RUN_FILE_TOO_LARGE_MESSAGE));
}

TEST(RunReview, CanApplyOnlyWhereApplyAcceptsTheRun)
{
    RunWorktree tree;
    // An unchanged run cannot be applied whatever its status, so one change is needed for the
    // status and `applied_at` to decide the result.
    write_file(tree.worktree / "new.txt", "n\n");
    struct Case {
        AgentRunStatus status;
        bool applied;
        bool expected;
    };
    for (const auto& c : std::vector<Case>{{AgentRunStatus::completed, false, true},
                                           {AgentRunStatus::completed, true, false},
                                           {AgentRunStatus::hibernated, false, false},
                                           {AgentRunStatus::failed, false, false},
                                           {AgentRunStatus::cancelled, false, false},
                                           {AgentRunStatus::running, false, false}}) {
        auto source = source_of(tree, c.status);
        if (c.applied)
            source.applied_at = "2026-01-01T00:00:00.000Z";
        SCOPED_TRACE(static_cast<int>(c.status));
        EXPECT_EQ(build_worktree_review(source)->can_apply, c.expected);
    }
}

TEST(RunReview, ListingParsers)
{
    // A rename takes three fields and is listed under its new name, so reading goes on correctly
    // at the `M` that follows `new.ts`.
    auto entries = parse_name_status(
        std::string("R100\0old.ts\0new.ts\0M\0b.ts\0M\0node_modules/x.js\0D\0../up\0", 43));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"new.ts", "renamed"}));
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"b.ts", "modified"}));
    // A rename whose second name is missing falls back to the old name instead of being lost or
    // read past the end.
    auto lone = parse_name_status(std::string("R100\0old.ts\0", 12));
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(lone[0], (std::pair<std::string, std::string>{"old.ts", "renamed"}));

    struct Case {
        std::string output;
        std::optional<std::int64_t> additions;
        std::optional<std::int64_t> deletions;
        bool binary;
    };
    // Empty output counts as no change. A field that is not a number becomes 0 by itself without
    // spoiling the other: `x` gives 0 while `+2` still gives 2.
    for (const auto& c : std::vector<Case>{{"3\t4\tfile", 3, 4, false},
                                           {"-\t-\tpic.png", std::nullopt, std::nullopt, true},
                                           {"", 0, 0, false},
                                           {"x\t+2\tf", 0, 2, false}}) {
        auto counts = parse_numstat_line(c.output);
        EXPECT_EQ(counts.additions, c.additions) << c.output;
        EXPECT_EQ(counts.deletions, c.deletions) << c.output;
        EXPECT_EQ(counts.binary, c.binary) << c.output;
    }

    // A final newline ends a line and does not begin another, so `a\nb` and `a\nb\n` both have two
    // lines, while a lone newline is one.
    for (const auto& [text, lines] : std::vector<std::pair<std::string, std::int64_t>>{
             {"", 0}, {"\n", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"a\n\nb\n", 3}})
        EXPECT_EQ(count_git_lines(text), lines) << text;
}

TEST(RunReview, PathAndRevisionChecks)
{
    for (const auto& [path, valid] : std::vector<std::pair<std::string, bool>>{{"src/a.ts", true},
                                                                               {"./src/a.ts", true},
                                                                               {"src/", true},
                                                                               {"a/../b", false},
                                                                               {"/etc/passwd", false},
                                                                               {"a\\b", false},
                                                                               {".", false},
                                                                               {"", false},
                                                                               {std::string(4097, 'a'), false}})
        EXPECT_EQ(validate_run_relative_path(path), valid) << path;
    // The length limit is inclusive: 128 characters pass and 129 do not. Revision syntax such as
    // `~1` and `^{commit}` is accepted although the function's name speaks of branches.
    for (const auto& [name, valid] : std::vector<std::pair<std::string, bool>>{{"HEAD~1", true},
                                                                               {"main^{commit}", true},
                                                                               {std::string(128, 'a'), true},
                                                                               {std::string(129, 'a'), false},
                                                                               {"-x", false},
                                                                               {"a@b", false},
                                                                               {"a:b", false},
                                                                               {"a b", false}})
        EXPECT_EQ(is_valid_branch_name(name), valid) << name;
    // The match is on the whole first path component, so neither a longer name with the same
    // beginning nor a nested folder counts.
    for (const auto& [path, artifact] : std::vector<std::pair<std::string, bool>>{{"node_modules", true},
                                                                                  {"node_modules/x.js", true},
                                                                                  {".quillmarrow-cache/a", true},
                                                                                  {"node_modulesx", false},
                                                                                  {"web/node_modules/x", false}})
        EXPECT_EQ(is_generated_artifact_path(path), artifact) << path;
}

TEST(RunReview, FileReaderStaysInsideTheWorktreeAndWithinItsLimit)
{
    RunWorktree tree;
    // The two files lie on either side of the limit: exactly the limit is read in full, and one
    // byte more is refused.
    write_file(tree.worktree / "exact.bin", std::string(RUN_FILE_READ_LIMIT, 'a'));
    write_file(tree.worktree / "over.bin", std::string(RUN_FILE_READ_LIMIT + 1, 'a'));
    write_file(tree.dir / "secret.txt", "outside\n");
    // The link's own path lies inside the worktree but its target does not. The reader must judge
    // where the path leads, not only how it is spelled.
    std::filesystem::create_symlink(tree.dir / "secret.txt", tree.worktree / "escape.txt");
    std::filesystem::create_directories(tree.worktree / "folder");

    EXPECT_EQ(read_run_worktree_file(tree.worktree, "exact.bin")->bytes.size(), RUN_FILE_READ_LIMIT);
    EXPECT_EQ(read_run_worktree_file(tree.worktree, "over.bin").error().message,
              std::string_view(RUN_FILE_TOO_LARGE_MESSAGE));
    EXPECT_EQ(read_run_worktree_file(tree.worktree, "escape.txt").error().kind, RunReviewError::Kind::InvalidPath);
    EXPECT_EQ(read_run_worktree_file(tree.worktree, "../secret.txt").error().kind, RunReviewError::Kind::InvalidPath);
    EXPECT_EQ(read_run_worktree_file(tree.worktree, "missing/x.txt").error().message,
              std::string_view(RUN_FILE_UNAVAILABLE_MESSAGE));
    // A directory is not an error: it reads as binary with no bytes.
    auto folder = read_run_worktree_file(tree.worktree, "folder");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->binary);
    EXPECT_TRUE(folder->bytes.empty());
}

TEST(RunReview, GitOutputOverTheCaptureLimitIsAFailureNotAShortListing)
{
    RunWorktree tree({{"big.txt", std::string(9 * 1024 * 1024, 'b')}});
    // A small command succeeds in the same directory first, so the failure below comes from the 9
    // MiB of output and not from the setup.
    EXPECT_TRUE(run_git_for_review(tree.worktree, {"rev-parse", "HEAD"}));
    auto shown = run_git_for_review(tree.worktree, {"show", tree.base + ":big.txt"});
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().kind, RunReviewError::Kind::GitFailed);
}

}  // namespace
}  // namespace qm::testing
