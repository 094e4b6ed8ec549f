#include "git/git.h"
#include "git/git_fixture.h"
#include "git/git_status.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace qm {
namespace {

using namespace testing;

using Entry = std::tuple<std::string, std::string, std::string>;  // X, Y, path

// What `git status --porcelain=v2 -z` says, read independently of the code
// under test: ordinary, renamed, unmerged and untracked records.
std::multiset<Entry> porcelain_v2_entries(const std::filesystem::path& repo)
{
    auto output = git(repo, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
    auto records = split_nul(output);
    std::multiset<Entry> entries;
    auto column = [](char c) { return std::string(1, c == '.' ? ' ' : c); };
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string_view record = records[i];
        auto field_end = [&](int fields) {
            std::size_t at = 0;
            for (int f = 0; f < fields; ++f)
                at = record.find(' ', at) + 1;
            return at;
        };
        switch (record[0]) {
        case '1':
            entries.emplace(column(record[2]), column(record[3]), std::string(record.substr(field_end(8))));
            break;
        case '2':
            entries.emplace(column(record[2]), column(record[3]), std::string(record.substr(field_end(9))));
            ++i;  // the original path
            break;
        case 'u':
            entries.emplace(column(record[2]), column(record[3]), std::string(record.substr(field_end(10))));
            break;
        case '?': entries.emplace("?", "?", std::string(record.substr(2))); break;
        }
    }
    return entries;
}

// A repository with one commit, and an empty bare repository beside it.
std::pair<std::filesystem::path, std::filesystem::path> repo_with_bare_remote(const TempDir& dir)
{
    auto remote = make_repo(dir / "remote.git", true);
    auto repo = make_repo(dir / "repo");
    write_file(repo / "a.txt", "a\n");
    commit_all(repo, "base");
    return {repo, remote};
}

TEST(ReadGitStatus, MatchesPorcelainV2ForEveryKindOfChange)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    for (auto name : {"a.txt", "b.txt", "old.txt", "conflict.txt", "quote\"d.txt", "back\\slash.txt", "tab\there.txt",
                      "new\nline.txt", "space at end "})
        write_file(repo / name, std::string("original ") + name + "\n");
    commit_all(repo, "base");

    // A conflict first: a merge in progress still allows the other changes.
    git(repo, {"switch", "-q", "-c", "other"});
    write_file(repo / "conflict.txt", "theirs\n");
    commit_all(repo, "theirs");
    git(repo, {"switch", "-q", "main"});
    write_file(repo / "conflict.txt", "ours\n");
    commit_all(repo, "ours");
    EXPECT_THROW(git(repo, {"merge", "-q", "other"}), std::runtime_error);

    write_file(repo / "a.txt", "staged change\n");
    git(repo, {"add", "a.txt"});
    write_file(repo / "b.txt", "unstaged change\n");
    write_file(repo / "quote\"d.txt", "staged\n");
    git(repo, {"add", "quote\"d.txt"});
    write_file(repo / "quote\"d.txt", "and changed again\n");
    git(repo, {"mv", "old.txt", "renamed.txt"});
    std::filesystem::remove(repo / "back\\slash.txt");
    write_file(repo / "notes.md", "untracked\n");
    write_file(repo / "dir" / "x.txt", "x\n");
    write_file(repo / "dir" / "y.txt", "y\n");
    write_file(repo / "tab\tnew.txt", "untracked\n");

    auto status = read_git_status(repo.string(), new_cancel_flag());
    std::multiset<Entry> ours;
    for (const auto& file : status.files)
        ours.emplace(file.index_status, file.working_tree_status, file.path);
    auto expected = porcelain_v2_entries(repo);
    EXPECT_EQ(ours, expected);
    EXPECT_TRUE(ours.count({"R", " ", "renamed.txt"}));
    EXPECT_TRUE(ours.count({"U", "U", "conflict.txt"}));
    EXPECT_TRUE(ours.count({"?", "?", "tab\tnew.txt"}));
    EXPECT_TRUE(ours.count({" ", "D", "back\\slash.txt"}));

    std::int64_t staged = 0, unstaged = 0, untracked = 0;
    for (const auto& [x, y, path] : expected) {
        staged += x != " " && x != "?";
        unstaged += y != " ";
        untracked += x == "?" && y == "?";
    }
    EXPECT_EQ(status.staged_count, staged);
    EXPECT_EQ(status.unstaged_count, unstaged);
    EXPECT_EQ(status.untracked_count, untracked);
    for (const auto& file : status.files)
        EXPECT_EQ(file.staged, file.index_status != " " && file.index_status != "?") << file.path;
    EXPECT_EQ(status.branch, "main");
    EXPECT_TRUE(status.is_repository);
}

TEST(ReadGitStatus, OutsideARepositoryIsTheFixedRecord)
{
    TempDir dir;
    testing::isolate_git_config();
    auto status = read_git_status(dir.path().string(), new_cancel_flag());
    EXPECT_EQ(boost::json::serialize(record::write(status)),
              R"({"ahead":0,"behind":0,"branch":"Git not initialized","files":[],"hasRemote":false,)"
              R"("hasUpstream":false,"headCommit":"No commits","isRepository":false,"remoteName":null,)"
              R"("remoteUrl":null,"stagedCount":0,"unstagedCount":0,"untrackedCount":0})");
}

TEST(ReadGitStatus, UnbornAndDetachedHeads)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    auto unborn = read_git_status(repo.string(), new_cancel_flag());
    EXPECT_EQ(unborn.branch, "main");
    EXPECT_EQ(unborn.head_commit, NO_COMMITS);
    EXPECT_FALSE(unborn.has_upstream);

    write_file(repo / "a.txt", "a\n");
    commit_all(repo, "one");
    git(repo, {"switch", "-q", "--detach"});
    auto detached = read_git_status(repo.string(), new_cancel_flag());
    EXPECT_EQ(detached.branch, NO_COMMITS);
    EXPECT_EQ(detached.head_commit, trim_end(git(repo, {"rev-parse", "--short=12", "HEAD"})));
}

TEST(ReadGitStatus, UpstreamRemoteAndDivergence)
{
    TempDir dir;
    auto [repo, remote] = repo_with_bare_remote(dir);
    git(repo, {"remote", "add", "origin", remote.string()});
    git(repo, {"push", "-q", "-u", "origin", "main"});

    auto other = dir / "other";
    git(dir.path(), {"clone", "-q", remote.string(), other.string()});
    git(other, {"config", "user.name", "Other"});
    git(other, {"config", "user.email", "other@example.invalid"});
    for (auto name : {"b.txt", "c.txt"}) {
        write_file(other / name, "theirs\n");
        commit_all(other, name);
    }
    git(other, {"push", "-q"});
    git(repo, {"fetch", "-q"});
    write_file(repo / "mine.txt", "mine\n");
    commit_all(repo, "mine");

    auto status = read_git_status((repo).string(), new_cancel_flag());
    EXPECT_TRUE(status.has_upstream);
    EXPECT_TRUE(status.has_remote);
    EXPECT_EQ(status.remote_name, "origin");
    EXPECT_EQ(status.remote_url, remote.string());
    EXPECT_EQ(status.ahead, 1);
    EXPECT_EQ(status.behind, 2);
}

TEST(RefreshWorkspaceGitState, ReplacesOnlyTheGitFields)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    write_file(repo / "sub" / "a.txt", "a\n");
    commit_all(repo, "base");
    GitWorkspace workspace{"ws", (repo / "sub").string(), "stale", "stale", 99, false, std::nullopt};

    auto clean = refresh_workspace_git_state(workspace, new_cancel_flag());
    EXPECT_EQ(clean.id, "ws");
    EXPECT_EQ(clean.path, workspace.path);
    EXPECT_EQ(clean.branch, "main");
    EXPECT_EQ(clean.dirty_files, 0);
    EXPECT_TRUE(clean.is_git_repository);
    EXPECT_EQ(clean.repository_path, repo.string());

    write_file(repo / "sub" / "a.txt", "changed\n");
    write_file(repo / "new.txt", "new\n");
    write_file(repo / "other" / "x.txt", "x\n");
    EXPECT_EQ(refresh_workspace_git_state(workspace, new_cancel_flag()).dirty_files, 3);

    GitWorkspace outside{"ws", dir.path().string(), "", "", 5, true, std::string("/old")};
    auto none = refresh_workspace_git_state(outside, new_cancel_flag());
    EXPECT_EQ(none.branch, GIT_NOT_INITIALIZED);
    EXPECT_EQ(none.head_commit, NO_COMMITS);
    EXPECT_FALSE(none.is_git_repository);
    EXPECT_EQ(none.repository_path, std::nullopt);
}

TEST(ParsePorcelainStatus, ReadsBranchHeadersAndEveryKindOfRecord)
{
    using namespace std::string_literals;
    auto parsed = parse_porcelain_v2_status(
        "# branch.oid 0123456789abcdef0123456789abcdef01234567\0# branch.head feature/x\0"
        "# branch.upstream origin/feature/x\0# branch.ab +3 -1\0"
        "2 R. N... 100644 100644 100644 aaaa bbbb R100 new name.txt\0old.txt\0"
        "? notes.md\0"
        "1 .M N... 100644 100644 100644 aaaa aaaa \"quoted\".txt\0"
        "1 MM N... 100644 100644 100644 aaaa bbbb both\0"
        "u UU N... 100644 100644 100644 100644 aaaa bbbb cccc c\0"s);
    EXPECT_EQ(parsed.oid, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(parsed.head, "feature/x");
    EXPECT_EQ(parsed.upstream, "origin/feature/x");
    EXPECT_EQ(parsed.ahead_behind, (std::pair<std::int64_t, std::int64_t>{3, 1}));
    struct Expected {
        const char* x;
        const char* y;
        const char* path;
        bool staged;
    };
    const Expected expected[] = {{"R", " ", "new name.txt", true},
                                 {"?", "?", "notes.md", false},
                                 {" ", "M", "\"quoted\".txt", false},
                                 {"M", "M", "both", true},
                                 {"U", "U", "c", true}};
    ASSERT_EQ(parsed.files.size(), std::size(expected));
    for (std::size_t i = 0; i < parsed.files.size(); ++i) {
        EXPECT_EQ(parsed.files[i].index_status, expected[i].x);
        EXPECT_EQ(parsed.files[i].working_tree_status, expected[i].y);
        EXPECT_EQ(parsed.files[i].path, expected[i].path);
        EXPECT_EQ(parsed.files[i].staged, expected[i].staged);
    }

    // Unborn and detached heads, and an upstream that is gone (no counts).
    auto unborn = parse_porcelain_v2_status("# branch.oid (initial)\0# branch.head main\0"s);
    EXPECT_EQ(unborn.oid, "");
    EXPECT_EQ(unborn.head, "main");
    auto detached = parse_porcelain_v2_status("# branch.oid abc\0# branch.head (detached)\0"
                                              "# branch.upstream origin/gone\0"s);
    EXPECT_EQ(detached.head, "");
    EXPECT_EQ(detached.upstream, "origin/gone");
    EXPECT_EQ(detached.ahead_behind, std::nullopt);
    // Cut-off records read as far as they go.
    EXPECT_EQ(parse_porcelain_v2_status("1 M\0?\0"s).files.size(), 1u);
}

TEST(ReadGitStatus, RemotesWithoutUpstreamAndAGoneUpstream)
{
    TempDir dir;
    auto [repo, remote] = repo_with_bare_remote(dir);
    // Listed by name: backup before origin; a remote without a URL is
    // reached by its name; URL rewriting applies.
    git(repo, {"config", "remote.backup.fetch", "+refs/heads/*:refs/remotes/backup/*"});
    git(repo, {"config", "url." + remote.string() + ".insteadOf", "short:"});
    git(repo, {"remote", "add", "origin", "short:"});
    auto none = read_git_status(repo.string(), new_cancel_flag());
    EXPECT_TRUE(none.has_remote);
    EXPECT_FALSE(none.has_upstream);
    EXPECT_EQ(none.remote_name, "backup");
    EXPECT_EQ(none.remote_url, "backup");

    git(repo, {"push", "-q", "-u", "origin", "main"});
    auto tracking = read_git_status(repo.string(), new_cancel_flag());
    EXPECT_TRUE(tracking.has_upstream);
    EXPECT_EQ(tracking.remote_name, "origin");
    EXPECT_EQ(tracking.remote_url, remote.string());
    EXPECT_EQ(tracking.ahead, 0);

    git(repo, {"update-ref", "-d", "refs/remotes/origin/main"});
    auto gone = read_git_status(repo.string(), new_cancel_flag());
    EXPECT_FALSE(gone.has_upstream);
    EXPECT_EQ(gone.remote_name, "backup");
}

// The status is read in the workspace folder, which may be any folder of the
// work tree: from a subfolder it is the whole work tree's, paths from the
// top, with the remote and upstream as from the top.
TEST(ReadGitStatus, FromASubfolderIsTheWorkTreesStatus)
{
    TempDir dir;
    auto [repo, remote] = repo_with_bare_remote(dir);
    git(repo, {"remote", "add", "origin", remote.string()});
    write_file(repo / "sub" / "deeper" / "kept.txt", "kept\n");
    commit_all(repo, "sub");
    git(repo, {"push", "-q", "-u", "origin", "main"});
    write_file(repo / "a.txt", "changed at the top\n");
    git(repo, {"mv", "sub/deeper/kept.txt", "sub/moved.txt"});
    write_file(repo / "outside" / "new.txt", "untracked outside the subfolder\n");
    write_file(repo / "sub" / "inside.txt", "untracked inside\n");

    auto from_top = boost::json::serialize(record::write(read_git_status(repo.string(), new_cancel_flag())));
    for (auto folder : {repo / "sub", repo / "sub" / "deeper", repo / "outside"}) {
        auto status = read_git_status(folder.string(), new_cancel_flag());
        EXPECT_EQ(boost::json::serialize(record::write(status)), from_top) << folder;
        std::multiset<Entry> ours;
        for (const auto& file : status.files)
            ours.emplace(file.index_status, file.working_tree_status, file.path);
        EXPECT_EQ(ours, porcelain_v2_entries(repo)) << folder;
        EXPECT_TRUE(ours.count({"R", " ", "sub/moved.txt"})) << folder;
        EXPECT_TRUE(ours.count({"?", "?", "outside/new.txt"})) << folder;
        EXPECT_EQ(status.remote_url, remote.string());
        EXPECT_TRUE(status.has_upstream);
    }
}

}  // namespace
}  // namespace qm
