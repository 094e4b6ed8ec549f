#include "git/git_commands.h"
#include "git/git_fixture.h"

#include "common/log.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qm {
namespace {

using namespace testing;

std::string trimmed_output(const std::string& text) { return std::string(trim_end(text)); }

int porcelain_lines(const std::filesystem::path& repo)
{
    auto output = git(repo, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
    return static_cast<int>(std::count(output.begin(), output.end(), '\0'));
}

std::string staged_names(const std::filesystem::path& repo) { return git(repo, {"diff", "--cached", "--name-only"}); }

struct CommandRepo : testing::WorkspaceRepo {
    CommandRepo()
    {
        write_file(repo / "a.txt", "a\n");
        commit_all(repo, "base");
    }
};

TEST(StageWorkspaceGitFiles, StagesNormalisedLiteralPathsAndRefreshesTheWorkspace)
{
    CommandRepo r;
    write_file(r.repo / "src" / "main.rs", "fn main() {}\n");
    write_file(r.repo / "*.txt", "star\n");
    write_file(r.repo / "b.txt", "not staged\n");
    write_file(r.repo / "..hidden", "dots\n");
    auto reply = stage_workspace_git_files(r.workspaces, {r.id, {"src\\main.rs", "*.txt", "..hidden"}},
                                           DocumentForm::whole);
    ASSERT_TRUE(reply);
    EXPECT_EQ(staged_names(r.repo), "*.txt\n..hidden\nsrc/main.rs\n");
    EXPECT_EQ(r.workspaces.stored(r.id).dirty_files, porcelain_lines(r.repo));
    EXPECT_EQ(r.workspaces.stored(r.id).branch, "main");
    EXPECT_EQ(reply->at("selectedWorkspaceId").as_string(), r.id);
}

TEST(StageWorkspaceGitFiles, FiveHundredPathsInOneGo)
{
    CommandRepo r;
    std::vector<std::string> paths;
    for (int i = 0; i < 500; ++i) {
        paths.push_back("many/file-" + std::to_string(i) + ".txt");
        write_file(r.repo / paths.back(), "x\n");
    }
    ASSERT_TRUE(stage_workspace_git_files(r.workspaces, {r.id, paths}, DocumentForm::whole));
    auto names = staged_names(r.repo);
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 500);
}

TEST(StageWorkspaceGitFiles, RefusalsInTheirOrder)
{
    CommandRepo r;
    TempDir outside;
    auto plain = r.workspaces.add(outside.path(), "plain");
    struct Case {
        const char* name;
        std::string workspace;
        std::vector<std::string> paths;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"no paths, before the load", "missing", {}, "INVALID_ARGUMENT"},
        {"501 paths, before the load", "missing", std::vector<std::string>(501, "a.txt"), "INVALID_ARGUMENT"},
        {"unknown workspace", "missing", {"a.txt"}, "WORKSPACE_NOT_FOUND"},
        {"outside a repository, before the paths", plain, {"/etc/passwd"}, "NOT_GIT_REPOSITORY"},
        {"absolute", r.id, {"a.txt", "/etc/passwd"}, "INVALID_GIT_INPUT"},
        {"magic", r.id, {":(top)x"}, "INVALID_GIT_INPUT"},
        {"dot dot inside", r.id, {"a/../b"}, "INVALID_GIT_INPUT"},
        {"dot dot", r.id, {".."}, "INVALID_GIT_INPUT"},
        {"empty", r.id, {""}, "INVALID_GIT_INPUT"},
        {"missing file", r.id, {"no-such-file.txt"}, "GIT_COMMAND_FAILED"},
    };
    for (const auto& c : cases) {
        auto reply = stage_workspace_git_files(r.workspaces, {c.workspace, c.paths}, DocumentForm::whole);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(code_of(reply.error()), c.code) << c.name;
    }
    EXPECT_EQ(staged_names(r.repo), "");
}

TEST(UnstageWorkspaceGitFiles, WithAndWithoutCommits)
{
    CommandRepo r;
    write_file(r.repo / "a.txt", "changed\n");
    write_file(r.repo / "new.txt", "new\n");
    git(r.repo, {"add", "a.txt", "new.txt"});
    ASSERT_TRUE(unstage_workspace_git_files(r.workspaces, {r.id, {"a.txt", "new.txt"}}, DocumentForm::whole));
    EXPECT_EQ(staged_names(r.repo), "");
    EXPECT_EQ(testing::read_file(r.repo / "a.txt"), "changed\n");

    auto fresh = make_repo(r.dir / "fresh");
    write_file(fresh / "dir" / "x.txt", "x\n");
    write_file(fresh / "y.txt", "y\n");
    git(fresh, {"add", "."});
    auto fresh_id = r.workspaces.add(fresh, "fresh");
    ASSERT_TRUE(unstage_workspace_git_files(r.workspaces, {fresh_id, {"dir", "never-added.txt"}}, DocumentForm::whole));
    EXPECT_EQ(git(fresh, {"ls-files"}), "y.txt\n");
    EXPECT_TRUE(std::filesystem::exists(fresh / "dir" / "x.txt"));
}

TEST(InitializeWorkspaceGit, MakesARepositoryOnMainOnlyWhenThereIsNone)
{
    TempDir dir;
    testing::isolate_git_config();
    FakeWorkspaces workspaces;
    write_file(dir / "plain" / "a.txt", "a\n");
    auto id = workspaces.add(dir / "plain");
    auto reply = initialize_workspace_git(workspaces, {id}, DocumentForm::whole);
    ASSERT_TRUE(reply);
    EXPECT_EQ(trimmed_output(git(dir / "plain", {"symbolic-ref", "--short", "HEAD"})), "main");
    EXPECT_TRUE(workspaces.stored(id).is_git_repository);
    EXPECT_EQ(workspaces.stored(id).branch, "main");
    EXPECT_EQ(workspaces.stored(id).dirty_files, 1);

    std::filesystem::create_directories(dir / "plain" / "sub");
    auto sub = workspaces.add(dir / "plain" / "sub", "sub");
    ASSERT_TRUE(initialize_workspace_git(workspaces, {sub}, DocumentForm::whole));
    EXPECT_FALSE(std::filesystem::exists(dir / "plain" / "sub" / ".git"));
    EXPECT_EQ(workspaces.stored(sub).repository_path, (dir / "plain").string());
}

TEST(InitializeWorkspaceGit, FallsBackWhenGitDoesNotKnowTheBranchOption)
{
    TempDir dir;
    testing::isolate_git_config();
    // A git that refuses `init -b`, as old versions do.
    auto bin = dir / "bin";
    write_file(bin / "git", "#!/bin/sh\n[ \"$1\" = init ] && [ \"$2\" = -b ] && exit 129\nexec /usr/bin/git \"$@\"\n");
    ::chmod((bin / "git").c_str(), 0755);
    std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    FakeWorkspaces workspaces;
    std::filesystem::create_directories(dir / "plain");
    auto id = workspaces.add(dir / "plain");
    auto reply = initialize_workspace_git(workspaces, {id}, DocumentForm::whole);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(trimmed_output(git(dir / "plain", {"symbolic-ref", "--short", "HEAD"})), "main");
}

TEST(CommitWorkspaceGit, MessageAndIdentityRules)
{
    CommandRepo r;
    write_file(r.repo / "a.txt", "unstaged only\n");
    struct Case {
        const char* name;
        WorkspaceGitCommitRequest request;
        const char* code;
    };
    auto identity = [](std::string user, std::uint64_t id) {
        return std::optional<GitHubCommitIdentityRequest>(GitHubCommitIdentityRequest{user, id});
    };
    const std::vector<Case> cases = {
        {"blank message", {"missing", "   ", std::nullopt}, "INVALID_ARGUMENT"},
        {"2001 bytes", {"missing", std::string(2001, 'm'), std::nullopt}, "INVALID_ARGUMENT"},
        {"double hyphen", {"missing", "m", identity("a--b", 1)}, "INVALID_GIT_INPUT"},
        {"leading hyphen", {"missing", "m", identity("-ab", 1)}, "INVALID_GIT_INPUT"},
        {"trailing hyphen", {"missing", "m", identity("ab-", 1)}, "INVALID_GIT_INPUT"},
        {"other character", {"missing", "m", identity("a_b", 1)}, "INVALID_GIT_INPUT"},
        {"40 bytes", {"missing", "m", identity(std::string(40, 'a'), 1)}, "INVALID_GIT_INPUT"},
        {"user id 0", {"missing", "m", identity("octo", 0)}, "INVALID_GIT_INPUT"},
        {"valid, then the load",
         {"missing", std::string(2000, 'm'), identity(std::string(39, 'a'), 1)},
         "WORKSPACE_NOT_FOUND"},
        {"nothing staged", {r.id, "message", std::nullopt}, "INVALID_GIT_INPUT"},
    };
    for (const auto& c : cases) {
        auto reply = commit_workspace_git(r.workspaces, c.request, DocumentForm::whole);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(code_of(reply.error()), c.code) << c.name;
    }
}

TEST(CommitWorkspaceGit, NothingStagedAnswersTheGenericSentenceAndLogsWhy)
{
    CommandRepo r;
    TempDir logs;
    ASSERT_TRUE(log::open_log_file(logs.path()));
    auto reply = commit_workspace_git(r.workspaces, {r.id, "message", std::nullopt}, DocumentForm::whole);
    ASSERT_FALSE(reply);
    EXPECT_EQ(std::string(reply.error().code), "INVALID_GIT_INPUT");
    EXPECT_EQ(std::string(reply.error().message), "The Git operation could not be completed.");
    auto logged = read_file(logs / std::string(log::LOG_FILE_NAME));
    EXPECT_NE(logged.find("git commit: INVALID_GIT_INPUT: nothing is staged"), std::string::npos) << logged;
}

TEST(CommitWorkspaceGit, CommitsWithTheGivenIdentityForThatCommitOnly)
{
    CommandRepo r;
    write_file(r.repo / "sub" / "b.txt", "b\n");
    git(r.repo, {"add", "."});
    auto sub = r.workspaces.add(r.repo / "sub", "sub");
    auto reply = commit_workspace_git(r.workspaces, {sub, "  Add b  ", GitHubCommitIdentityRequest{"octo-cat", 583231}},
                                      DocumentForm::whole);
    ASSERT_TRUE(reply);
    EXPECT_EQ(trimmed_output(git(r.repo, {"log", "-1", "--format=%s|%an|%ae|%cn|%ce"})),
              "Add b|octo-cat|583231+octo-cat@users.noreply.github.com|octo-cat|"
              "583231+octo-cat@users.noreply.github.com");
    EXPECT_EQ(trimmed_output(git(r.repo, {"config", "user.name"})), "Test User");
    EXPECT_EQ(r.workspaces.stored(sub).head_commit, trimmed_output(git(r.repo, {"rev-parse", "--short=12", "HEAD"})));

    write_file(r.repo / "c.txt", "c\n");
    git(r.repo, {"add", "c.txt"});
    ASSERT_TRUE(commit_workspace_git(r.workspaces, {r.id, "plain", std::nullopt}, DocumentForm::whole));
    EXPECT_EQ(trimmed_output(git(r.repo, {"log", "-1", "--format=%an"})), "Test User");
}

struct RemoteRepos : CommandRepo {
    std::filesystem::path remote = make_repo(dir / "remote.git", true);
    std::filesystem::path other = dir / "other";

    RemoteRepos() { git(repo, {"remote", "add", "origin", remote.string()}); }

    void clone_other()
    {
        git(dir.path(), {"clone", "-q", remote.string(), other.string()});
        git(other, {"config", "user.name", "Other"});
        git(other, {"config", "user.email", "other@example.invalid"});
    }
};

TEST(PushWorkspaceGit, FirstPushSetsTheUpstreamThenPlainPush)
{
    RemoteRepos r;
    auto first = push_workspace_git(r.workspaces, {r.id}, DocumentForm::whole);
    ASSERT_TRUE(first);
    EXPECT_EQ(trimmed_output(git(r.repo, {"rev-parse", "--abbrev-ref", "@{upstream}"})), "origin/main");
    EXPECT_EQ(trimmed_output(git(r.remote, {"rev-parse", "main"})), trimmed_output(git(r.repo, {"rev-parse", "HEAD"})));

    write_file(r.repo / "b.txt", "b\n");
    commit_all(r.repo, "second");
    ASSERT_TRUE(push_workspace_git(r.workspaces, {r.id}, DocumentForm::whole));
    EXPECT_EQ(trimmed_output(git(r.remote, {"rev-parse", "main"})), trimmed_output(git(r.repo, {"rev-parse", "HEAD"})));
}

TEST(PushWorkspaceGit, RefusedWithoutARemoteOrABranch)
{
    RemoteRepos r;
    git(r.repo, {"switch", "-q", "--detach"});
    auto detached = push_workspace_git(r.workspaces, {r.id}, DocumentForm::whole);
    ASSERT_FALSE(detached);
    EXPECT_EQ(code_of(detached.error()), "INVALID_GIT_INPUT");

    git(r.repo, {"switch", "-q", "main"});
    git(r.repo, {"remote", "remove", "origin"});
    auto no_remote = push_workspace_git(r.workspaces, {r.id}, DocumentForm::whole);
    ASSERT_FALSE(no_remote);
    EXPECT_EQ(code_of(no_remote.error()), "INVALID_GIT_INPUT");
}

TEST(PushWorkspaceGit, ARejectedPushSaysWhatGitSaidWithoutTheCredentials)
{
    RemoteRepos r;
    write_file(r.remote / "hooks" / "pre-receive",
               "#!/bin/sh\necho 'pushes are frozen, see https://bot:s3cret@127.0.0.1/freeze' >&2\nexit 1\n");
    ::chmod((r.remote / "hooks" / "pre-receive").c_str(), 0755);
    TempDir logs;
    ASSERT_TRUE(log::open_log_file(logs.path()));
    auto rejected = push_workspace_git(r.workspaces, {r.id}, DocumentForm::whole);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(code_of(rejected.error()), "GIT_COMMAND_FAILED");
    auto message = rejected.error().to_json().at("message").as_string();
    EXPECT_TRUE(message.starts_with("The Git operation could not be completed. ")) << message;
    EXPECT_NE(message.find("pushes are frozen, see https://[redacted]@127.0.0.1/freeze"), std::string::npos) << message;
    EXPECT_NE(message.find("pre-receive hook declined"), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    auto logged = read_file(logs / std::string(log::LOG_FILE_NAME));
    EXPECT_NE(logged.find("pushes are frozen"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
}

TEST(PullWorkspaceGit, ARemoteThatIsGoneSaysWhatGitSaid)
{
    RemoteRepos r;
    git(r.repo, {"push", "-q", "-u", "origin", "main"});
    std::filesystem::remove_all(r.remote);
    auto failed = pull_workspace_git(r.workspaces, {r.id}, DocumentForm::whole);
    ASSERT_FALSE(failed);
    EXPECT_EQ(code_of(failed.error()), "GIT_COMMAND_FAILED");
    auto message = std::string(failed.error().to_json().at("message").as_string());
    EXPECT_TRUE(message.starts_with("The Git operation could not be completed. fatal: ")) << message;
    EXPECT_NE(message.find(r.remote.string()), std::string::npos) << message;
}

TEST(PullWorkspaceGit, FastForwardsAndRefusesDivergence)
{
    RemoteRepos r;
    auto no_upstream = pull_workspace_git(r.workspaces, {r.id}, DocumentForm::whole);
    ASSERT_FALSE(no_upstream);
    EXPECT_EQ(code_of(no_upstream.error()), "INVALID_GIT_INPUT");

    git(r.repo, {"push", "-q", "-u", "origin", "main"});
    r.clone_other();
    write_file(r.other / "theirs.txt", "theirs\n");
    commit_all(r.other, "theirs");
    git(r.other, {"push", "-q"});
    ASSERT_TRUE(pull_workspace_git(r.workspaces, {r.id}, DocumentForm::whole));
    EXPECT_TRUE(std::filesystem::exists(r.repo / "theirs.txt"));
    EXPECT_EQ(r.workspaces.stored(r.id).head_commit, trimmed_output(git(r.repo, {"rev-parse", "--short=12", "HEAD"})));

    write_file(r.other / "more.txt", "more\n");
    commit_all(r.other, "more");
    git(r.other, {"push", "-q"});
    write_file(r.repo / "mine.txt", "mine\n");
    commit_all(r.repo, "mine");
    auto head = git(r.repo, {"rev-parse", "HEAD"});
    auto diverged = pull_workspace_git(r.workspaces, {r.id}, DocumentForm::whole);
    ASSERT_FALSE(diverged);
    EXPECT_EQ(code_of(diverged.error()), "GIT_COMMAND_FAILED");
    EXPECT_EQ(git(r.repo, {"rev-parse", "HEAD"}), head);
}

TEST(GitCommands, DeletedWorkspaceFolderIsNotARepository)
{
    RemoteRepos r;
    auto gone = r.workspaces.add(r.dir / "deleted", "gone");
    for (auto reply : {pull_workspace_git(r.workspaces, {gone}, DocumentForm::whole),
                       push_workspace_git(r.workspaces, {gone}, DocumentForm::whole),
                       commit_workspace_git(r.workspaces, {gone, "m", std::nullopt}, DocumentForm::whole)}) {
        ASSERT_FALSE(reply);
        EXPECT_EQ(code_of(reply.error()), "NOT_GIT_REPOSITORY");
    }
}

TEST(GetWorkspaceGitStatus, AnswersTheStatusObjectAndStoresNothing)
{
    CommandRepo r;
    write_file(r.repo / "new.txt", "new\n");
    auto reply = get_workspace_git_status(r.workspaces, {r.id});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->untracked_count, 1);
    EXPECT_EQ(reply->branch, "main");
    EXPECT_EQ(r.workspaces.saves, 0);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(GitRequestRecords, CommitRequestsRefuseUnknownKeysOthersIgnoreThem)
{
    auto read_commit = [](const char* json) {
        return record::read<WorkspaceGitCommitRequest>(boost::json::parse(json));
    };
    auto ok = read_commit(R"({"workspaceId":"w","message":"m","githubIdentity":{"user":"octo","userId":7}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->github_identity->user_id, 7u);
    EXPECT_FALSE(read_commit(R"({"workspaceId":"w","message":"m","githubIdentity":null})")->github_identity);
    for (auto refused :
         {R"({"workspaceId":"w","message":"m","extra":1})",
          R"({"workspaceId":"w","message":"m","githubIdentity":{"user":"o","userId":1,"x":2}})",
          R"({"workspaceId":"w","message":"m","githubIdentity":{"user":"o","userId":-1}})",
          R"({"workspaceId":"w","message":"m","githubIdentity":{"user":"o","userId":1.5}})", R"({"workspaceId":"w"})"})
        EXPECT_FALSE(read_commit(refused)) << refused;

    EXPECT_TRUE(record::read<WorkspaceIdRequest>(boost::json::parse(R"({"workspaceId":"w","other":1})")));
    auto restore = record::read<RestoreCheckpointRequest>(
        boost::json::parse(R"({"branchName":null,"checkpointId":"c","workspaceId":"w"})"));
    ASSERT_TRUE(restore);
    EXPECT_FALSE(restore->branch_name);
    EXPECT_FALSE(record::read<WorkspaceGitPathsRequest>(boost::json::parse(R"({"workspaceId":"w","paths":"a"})")));
}

}  // namespace
}  // namespace qm
