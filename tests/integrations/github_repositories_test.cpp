/*
 * Runs the clone, create, connect and pull-request commands against a real git repository and a
 * fake gh, then checks the returned result together with the exact arguments gh received. The
 * tests fill one request and change a field or two for the next case, so later cases inherit
 * whatever earlier ones left in it. That inheritance is why some fields are reset between cases: a
 * refusal should have one cause. Where gh must not run at all, the number of recorded calls is
 * compared as well as the error code.
 */
#include "integration_fixture.h"
#include "integrations/github_pull_requests.h"
#include "integrations/github_repositories.h"
#include "workspaces/workspace_storage.h"

namespace qm {
namespace {

using testing::commit_files;
using testing::git;
using testing::make_repo;

class GitHubRepositoryTest : public testing::IntegrationTest {
protected:
    // Folds both outcomes into one string, so a single comparison covers success and failure, and
    // a mismatch prints the real error code.
    std::string code(const Result<boost::json::value, CommandError>& result)
    {
        return result ? "ok" : std::string(result.error().code);
    }

    // A bare repository that the fake gh serves as owner/name.
    void remote(const std::string& owner_and_name)
    {
        auto seed = make_repo(temp_.path() / "seed" / owner_and_name);
        // The clone test looks for seed.txt in its target, so the remote needs a commit that holds
        // it.
        commit_files(seed, {{"seed.txt", "seed\n"}});
        // The slash in the name becomes a directory level: acme/tools is served from
        // remotes/acme/tools.git.
        auto bare = gh_dir() / "remotes" / (owner_and_name + ".git");
        std::filesystem::create_directories(bare.parent_path());
        git(temp_.path(), {"clone", "--quiet", "--bare", seed.string(), bare.string()});
    }

    // Reads the paths back from a fresh snapshot instead of the command's own result, which shows
    // that the new workspace was really stored.
    std::vector<std::string> visible_paths()
    {
        auto snapshot = load_desktop_snapshot(*workspaces_, std::nullopt, DocumentForm::whole);
        std::vector<std::string> paths;
        for (const auto& workspace : snapshot->workspaces)
            paths.push_back(workspace.path);
        return paths;
    }
};

TEST_F(GitHubRepositoryTest, ClonesIntoANewWorkspace)
{
    remote("acme/tools");
    // The fixture already put its repository under folders, so the parent exists and only tools is
    // new.
    auto target = temp_.path() / "folders" / "tools";
    CloneRepositoryRequest request;
    request.name = "Tools";
    request.path = target.string();
    // gh must receive the short form: this URL, with its host and .git suffix, becomes acme/tools
    // in the recorded call.
    request.repository = "https://github.com/acme/tools.git";
    request.terminals.emplace_back("bash");
    request.start_workspace = false;
    auto cloned = github_repository_clone(*services_, request, DocumentForm::whole);
    ASSERT_EQ(code(cloned), "ok");
    EXPECT_EQ(gh_calls().back(), (std::vector<std::string>{"repo", "clone", "acme/tools", target.string()}));
    EXPECT_TRUE(std::filesystem::exists(target / "seed.txt"));
    auto paths = visible_paths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), target.string()), paths.end());

    // Nothing runs for a path that exists, is relative, or a repository that does not read.
    auto calls = gh_calls().size();
    // git itself would clone into an existing empty directory; the command is stricter and refuses
    // any path that exists.
    std::filesystem::create_directories(temp_.path() / "folders" / "empty");
    for (auto path : {(temp_.path() / "folders" / "empty").string(), std::string("folders/x"), std::string()}) {
        request.path = path;
        EXPECT_EQ(code(github_repository_clone(*services_, request, DocumentForm::whole)), "OPERATION_FAILED") << path;
    }
    // Back to an unused absolute path, so that the repository name is the only thing left to
    // refuse.
    request.path = (temp_.path() / "folders" / "other").string();
    // With its leading dash, gh could read this name as an option.
    request.repository = "-acme/tools";
    EXPECT_EQ(code(github_repository_clone(*services_, request, DocumentForm::whole)), "OPERATION_FAILED");
    EXPECT_EQ(gh_calls().size(), calls);
    // gh failing (no such repository) is a failure too.
    request.repository = "acme/missing";
    EXPECT_EQ(code(github_repository_clone(*services_, request, DocumentForm::whole)), "OPERATION_FAILED");
}

TEST_F(GitHubRepositoryTest, CreatesARepositoryFromTheWorkspace)
{
    // Gives the fake a signed-in account before the repository is created.
    write("user.json", R"({"login": "dev-user", "id": 1})");
    CreateRepositoryRequest request;
    request.workspace_id = workspace_id_;
    request.name = "work";
    request.owner = "acme";
    request.visibility = RepositoryVisibility::public_repository;
    // An empty description leaves out the --description option altogether; the second creation
    // below passes one and gets the option.
    request.description = "";
    ASSERT_EQ(code(github_repository_create(*services_, request, DocumentForm::whole)), "ok");
    // The "." given to --source only means the workspace if gh runs in its directory, which the
    // comparison of commits below depends on.
    EXPECT_EQ(gh_calls().back(), (std::vector<std::string>{"repo", "create", "acme/work", "--public", "--source", ".",
                                                           "--remote", "origin", "--push"}));
    // The branch reached the bare remote.
    EXPECT_EQ(git(gh_dir() / "remotes" / "acme" / "work.git", {"rev-parse", "main"}),
              git(repository_, {"rev-parse", "HEAD"}));

    request.name = "second";
    // Without an owner the name goes to gh bare, as second instead of acme/second.
    request.owner.reset();
    request.visibility = RepositoryVisibility::private_repository;
    request.description = "Tools";
    // The first creation left a remote called origin, and the second asks for that name again, so
    // it has to go first.
    git(repository_, {"remote", "remove", "origin"});
    ASSERT_EQ(code(github_repository_create(*services_, request, DocumentForm::whole)), "ok");
    EXPECT_EQ(gh_calls().back(), (std::vector<std::string>{"repo", "create", "second", "--private", "--source", ".",
                                                           "--remote", "origin", "--push", "--description", "Tools"}));

    auto calls = gh_calls().size();
    request.description = std::string(351, 'd');
    EXPECT_EQ(code(github_repository_create(*services_, request, DocumentForm::whole)), "OPERATION_FAILED");
    // Cleared so that the overlong description cannot be what refuses the next request.
    request.description.clear();
    request.name = "-x";
    EXPECT_EQ(code(github_repository_create(*services_, request, DocumentForm::whole)), "OPERATION_FAILED");
    EXPECT_EQ(gh_calls().size(), calls);
    // The name is still -x here, yet the code changes to INVALID_ARGUMENT: the workspace id is
    // judged before the name.
    request.workspace_id = std::string(161, 'w');
    EXPECT_EQ(code(github_repository_create(*services_, request, DocumentForm::whole)), "INVALID_ARGUMENT");
}

TEST_F(GitHubRepositoryTest, ConnectsARemote)
{
    ConnectRepositoryRequest request;
    request.workspace_id = workspace_id_;
    // Surrounding spaces are trimmed, so the remote is stored as upstream.
    request.remote_name = "  upstream ";
    request.remote_url = "git@github.com:acme/tools.git";
    ASSERT_EQ(code(github_repository_connect(*services_, request, DocumentForm::whole)), "ok");
    EXPECT_EQ(git(repository_, {"remote", "get-url", "upstream"}), "https://github.com/acme/tools.git\n");
    // The same name again, a bad name, an option as name: nothing is added.
    for (auto name : {"upstream", "up stream", "up:stream", "-f", "--mirror=fetch"}) {
        // The URL stays valid throughout the loop, so the name alone causes the refusal.
        request.remote_name = name;
        EXPECT_EQ(code(github_repository_connect(*services_, request, DocumentForm::whole)), "OPERATION_FAILED")
            << name;
    }
    // The whole list is compared, so a remote added under one of the refused names would show up
    // here.
    EXPECT_EQ(git(repository_, {"remote"}), "upstream\n");
    // origin is free and well formed, which leaves the GitLab host as the only fault. A bad URL
    // gives INVALID_ARGUMENT, while a bad name gives OPERATION_FAILED.
    request.remote_name = "origin";
    request.remote_url = "https://gitlab.com/acme/tools";
    EXPECT_EQ(code(github_repository_connect(*services_, request, DocumentForm::whole)), "INVALID_ARGUMENT");
    // Every valid workspace id is looked up; only a missing one is refused.
    request.remote_url = "acme/tools";
    request.workspace_id = std::string(256, 'w');
    EXPECT_EQ(code(github_repository_connect(*services_, request, DocumentForm::whole)), "INVALID_ARGUMENT");
    request.workspace_id = std::string(257, 'w');
    EXPECT_EQ(code(github_repository_connect(*services_, request, DocumentForm::whole)), "INVALID_ARGUMENT");
    // Connecting needs git alone, so gh is not run even for the request that succeeded.
    EXPECT_EQ(gh_calls().size(), 0u);
}

TEST_F(GitHubRepositoryTest, CreatesAndListsPullRequests)
{
    // Rows the fake adds to its pull-request list. The last one has text where the number belongs
    // and must be dropped without losing the others.
    write("pulls.json", R"([
        {"number": 4, "title": "Old", "state": "OPEN", "url": "https://github.com/o/r/pull/4",
         "statusCheckRollup": [{"status": "COMPLETED", "conclusion": "SUCCESS"},
                               {"status": "COMPLETED", "conclusion": "FAILURE"}]},
        {"number": 3, "title": "Pending", "url": "https://github.com/o/r/pull/3",
         "statusCheckRollup": [{"status": "IN_PROGRESS"}, {"context": "ci/legacy"}]},
        {"number": "x", "url": "https://github.com/o/r/pull/9"}])");
    CreatePullRequestRequest request;
    request.workspace_id = workspace_id_;
    // Unlike a remote name, the title keeps its outer spaces, both in the arguments and in the
    // returned record.
    request.title = " Add login ";
    request.body = "";
    auto created = github_pull_request_create(*services_, request);
    ASSERT_TRUE(created) << created.error().code;
    // The empty body is still passed as an explicit empty argument.
    EXPECT_EQ(gh_calls().front(), (std::vector<std::string>{"pr", "create", "--title", " Add login ", "--body", ""}));
    EXPECT_EQ(boost::json::serialize(record::write(*created)),
              R"({"baseRefName":"main","checksStatus":"none","checksTotal":0,"headRefName":"feature",)"
              R"("isDraft":false,"mergeStateStatus":"CLEAN","number":5,"reviewDecision":null,"state":"OPEN",)"
              R"("title":" Add login ","url":"https://github.com/o/r/pull/5"})");
    request.base = "develop";
    request.draft = true;
    request.title = "Second";
    ASSERT_TRUE(github_pull_request_create(*services_, request));
    auto calls = gh_calls();
    // A creation makes two calls: pr create, then a pr list that asks for the fields of the
    // returned record. The create is therefore the last but one.
    EXPECT_EQ(calls[calls.size() - 2], (std::vector<std::string>{"pr", "create", "--title", "Second", "--body", "",
                                                                 "--base", "develop", "--draft"}));
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"pr", "list", "--limit", "50", "--json",
                                                      "number,title,state,url,headRefName,baseRefName,isDraft,"
                                                      "statusCheckRollup,reviewDecision,mergeStateStatus"}));

    auto listed = github_pull_requests_list(*services_, {workspace_id_});
    ASSERT_TRUE(listed);
    auto written = record::write(*listed);
    const auto& rows = written.as_array();
    // Two pull requests created above plus the two readable rows of pulls.json make four; the
    // created ones come first.
    ASSERT_EQ(rows.size(), 4u);
    // One failed check outweighs a successful one, while both still count towards the total of 2.
    EXPECT_EQ(rows[2].at("checksStatus"), "failure");
    EXPECT_EQ(rows[2].at("checksTotal"), 2);
    // This row has no state field and is listed all the same. Its unfinished check makes the whole
    // row pending.
    EXPECT_EQ(rows[3].at("checksStatus"), "pending");
    EXPECT_EQ(rows[3].at("title"), "Pending");

    auto before = gh_calls().size();
    // Five changes, each spoiling one field: a blank title, three overlong values and a title with
    // a NUL. The explicit length 3 keeps the NUL, which would otherwise end the string after "a".
    for (auto change : std::vector<std::function<void(CreatePullRequestRequest&)>>{
             [](auto& r) { r.title = "   "; }, [](auto& r) { r.title = std::string(257, 't'); },
             [](auto& r) { r.body = std::string(65537, 'b'); }, [](auto& r) { r.base = std::string(257, 'b'); },
             [](auto& r) { r.title = std::string("a\0b", 3); }}) {
        // A fresh copy for each change keeps the faults from piling up.
        auto bad = request;
        change(bad);
        EXPECT_EQ(github_pull_request_create(*services_, bad).error().code, std::string("OPERATION_FAILED"));
    }
    EXPECT_EQ(gh_calls().size(), before);
    // The request is unchanged since it last succeeded, so the failure comes from gh and has to
    // reach the caller.
    write("fail-pr-create", "");
    EXPECT_FALSE(github_pull_request_create(*services_, request));
}

}  // namespace
}  // namespace qm
