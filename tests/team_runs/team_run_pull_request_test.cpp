/*
 * Drives publish_team_pull_request end to end against real git repositories, with only the `gh`
 * command faked. Published supplies a worktree whose commits can be pushed to a local bare remote,
 * and FakeGh supplies canned replies and records what was asked. The tests then compare three
 * things: the branches on the remote, the recorded arguments and the returned record or error
 * code. FakeGh changes the environment of the whole process, so it has to exist before the publish
 * call. The last test checks the text helpers directly, without git.
 */
#include "team_runs/team_run_pull_request.h"

#include "run_review/run_fixture.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// A fake `gh` first on PATH that records its arguments and answers from files.
class FakeGh {
public:
    // PATH is read in the initializer, before the body changes it, and an unset PATH becomes an
    // empty string because std::string cannot be built from null.
    FakeGh() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        fs::create_directories(dir_ / "bin");
        fs::copy_file(fs::path(QM_TEST_FIXTURES_DIR) / "git" / "fake-gh", dir_ / "bin" / "gh");
        ::chmod((dir_ / "bin" / "gh").c_str(), 0755);
        ::setenv("FAKE_GH_DIR", dir_.path().c_str(), 1);
        ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    }
    // Restoring PATH matters because the temporary directory goes away with this object, while the
    // variable belongs to the process and would outlive it.
    ~FakeGh() { ::setenv("PATH", old_path_.c_str(), 1); }
    void answer(const std::string& command, const std::string& out) { write_file(dir_ / (command + ".out"), out); }
    // A command that was never called has no args file and reads as empty, which is how a test
    // proves that no call was made.
    std::string args(const std::string& command) const
    {
        return fs::exists(dir_ / (command + ".args")) ? read_file(dir_ / (command + ".args")) : "";
    }

private:
    TempDir dir_;
    std::string old_path_;
};

// An integration worktree with a bare remote named origin.
struct Published {
    RunWorktree tree;
    fs::path remote;
    TeamPullRequestInput input;

    Published()
    {
        remote = make_repo(tree.dir / "remote.git", true);
        // Linked worktrees share the repository's configuration, so a remote added here is also
        // origin in the worktree.
        git(tree.repo, {"remote", "add", "origin", remote.string()});
        input.run_id = "5f0e2a9c-1111-4222-8333-444455556666";
        // The inputs are untidy on purpose: a CRLF after the first line, punctuation in the team
        // name and spaces around the repository must all be gone from the results.
        input.prompt = "Fix login\r\nand the rest";
        input.summary = "Login fixed in three steps.";
        input.team_name = "Docs Crew!";
        input.repository = "  acme/widgets ";
        input.worktree = tree.worktree;
        input.base_commit = tree.base;
    }
    std::string remote_branches() { return git(remote, {"branch", "--format=%(refname:short)"}); }
};

TEST(TeamRunPullRequest, PushesTheIntegratedBranchAndOpensThePullRequest)
{
    FakeGh gh;
    Published p;
    write_file(p.tree.worktree / "login.txt", "fixed\n");
    git(p.tree.worktree, {"add", "-A"});
    git(p.tree.worktree, {"commit", "-qm", "wave"});
    gh.answer("create", "https://github.com/acme/widgets/pull/7\n");
    gh.answer("list", R"([{"number":7,"title":"Fix login","state":"OPEN","url":"https://github.com/acme/widgets/pull/7",
        "headRefName":"quillmarrow/docs-crew/5f0e2a9c","baseRefName":"main","isDraft":false,"statusCheckRollup":[],
        "reviewDecision":null,"mergeStateStatus":"CLEAN"}])");

    auto pr = publish_team_pull_request(p.input);
    ASSERT_TRUE(pr) << pr.error().code;
    // An exact match on the whole listing also proves that no other branch was pushed.
    EXPECT_EQ(p.remote_branches(), "quillmarrow/docs-crew/5f0e2a9c\n");
    EXPECT_EQ(git(p.remote, {"rev-parse", "quillmarrow/docs-crew/5f0e2a9c"}),
              git(p.tree.worktree, {"rev-parse", "HEAD"}));
    // Arguments are recorded one per line, so the multi-line body spreads over several. It closes
    // with a marker holding the full run id, while the branch carries just the first eight
    // characters.
    EXPECT_EQ(gh.args("create"), "pr\ncreate\n--repo\nacme/widgets\n--head\nquillmarrow/docs-crew/5f0e2a9c\n--title\n"
                                 "Fix login\n--body\nQuillmarrow team run `5f0e2a9c-1111-4222-8333-444455556666`.\n\n"
                                 "Login fixed in three steps.\n\n"
                                 "<!-- quillmarrow-run:5f0e2a9c-1111-4222-8333-444455556666 -->\n");
    // An empty statusCheckRollup becomes checksStatus "none" with a total of 0.
    EXPECT_EQ(
        boost::json::serialize(record::write(*pr)),
        R"({"baseRefName":"main","checksStatus":"none","checksTotal":0,"headRefName":"quillmarrow/docs-crew/5f0e2a9c",)"
        R"("isDraft":false,"mergeStateStatus":"CLEAN","number":7,"reviewDecision":null,"state":"OPEN",)"
        R"("title":"Fix login","url":"https://github.com/acme/widgets/pull/7"})");
}

TEST(TeamRunPullRequest, RefusalsLeaveTheRemoteUntouched)
{
    FakeGh gh;
    Published p;
    // Nothing integrated past the base commit.
    EXPECT_STREQ(publish_team_pull_request(p.input).error().code, "INVALID_STATE");
    // An empty commit is enough to move HEAD past the base, so the refusals below come from the
    // title or the repository and not from INVALID_STATE.
    git(p.tree.worktree, {"commit", "-q", "--allow-empty", "-m", "wave"});

    // A title that comes out empty is refused before the push.
    auto untitled = p.input;
    untitled.prompt = "\nsecond line";
    EXPECT_STREQ(publish_team_pull_request(untitled).error().code, "INVALID_ARGUMENT");
    // In turn: a part too many, no slash, an empty name and a space inside the owner.
    for (const auto* repository : {"acme/widgets/extra", "acme", "acme/", "ac me/widgets"}) {
        auto bad = p.input;
        bad.repository = repository;
        EXPECT_STREQ(publish_team_pull_request(bad).error().code, "INVALID_ARGUMENT") << repository;
    }
    EXPECT_EQ(p.remote_branches(), "");
    EXPECT_EQ(gh.args("create"), "");

    // A push that fails is reported as such.
    git(p.tree.repo, {"remote", "set-url", "origin", (p.tree.dir / "nowhere.git").string()});
    EXPECT_STREQ(publish_team_pull_request(p.input).error().code, "OPERATION_FAILED");
}

TEST(TeamRunPullRequest, SlugsTitlesAndCommitIds)
{
    struct Slug {
        std::string name;
        std::string slug;
    };
    // Each run of other characters becomes one dash, with none at either end, and non-ASCII
    // letters count as such: the leading Ü vanishes and ï turns into a dash. The last case is cut
    // to 80: 40 + 1 + 39.
    for (const auto& c : std::vector<Slug>{{"Docs Crew!", "docs-crew"},
                                           {"---", ""},
                                           {"Ünïcode Team", "n-code-team"},
                                           {"A  B", "a-b"},
                                           {std::string(40, 'a') + " " + std::string(60, 'b'),
                                            std::string(40, 'a') + "-" + std::string(39, 'b')}})
        EXPECT_EQ(slugify(c.name), c.slug) << c.name;
    EXPECT_EQ(slugify(std::string(80, 'a') + "-b").size(), 80u);
    // The cut comes after the ends are trimmed, so a dash that lands on position 80 stays.
    EXPECT_EQ(slugify(std::string(79, 'a') + " b"), std::string(79, 'a') + "-");
    // A name without usable characters gives an empty slug, and "team" takes its place in the
    // branch.
    EXPECT_EQ(team_pull_request_branch("---", "5f0e2a9c-aaaa"), "quillmarrow/team/5f0e2a9c");

    EXPECT_EQ(team_pull_request_title("Fix login\r\nmore"), "Fix login");
    EXPECT_EQ(team_pull_request_title(""), "Quillmarrow team run");
    // The default title covers an empty prompt only. An empty first line gives an empty title,
    // which publishing refuses.
    EXPECT_EQ(team_pull_request_title("\nlater"), "");
    std::string long_prompt;
    for (int i = 0; i < 300; ++i)
        long_prompt += "é";
    // Each é takes two bytes, so 300 of them are 600 bytes and the expected 512 bytes are 256
    // whole characters.
    EXPECT_EQ(team_pull_request_title(long_prompt), long_prompt.substr(0, 512));

    // Six digits are too few, and the seven-character text after it fails on the letter g.
    EXPECT_FALSE(is_commit_id_text("abcdef"));
    EXPECT_FALSE(is_commit_id_text("abcdefg"));
    EXPECT_TRUE(is_commit_id_text("abcdef0"));
    EXPECT_TRUE(is_commit_id_text(std::string(40, 'A')));
    EXPECT_EQ(parse_repository_name(" acme/widgets "), "acme/widgets");
}

}  // namespace
}  // namespace qm::testing
