/*
 * Checks how the code behind `git/github_cli.h` finds `gh`, limits its arguments, classifies its
 * exit and turns its output into pull requests. Most tests put a scripted `gh` on PATH: a test
 * writes the answer for a command, calls the function under test, then looks at the result and at
 * the arguments the script recorded. The answers and the record are files in one temporary folder,
 * and a new answer replaces the earlier one for that command. PATH and FAKE_GH_DIR belong to the
 * whole process, so tests that change them cannot share a process in parallel.
 */
#include "git/github_cli.h"
#include "support/temp_dir.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace qm {
namespace {

using namespace testing;

// A fake `gh` first on PATH, answering from files in its own folder.
class FakeGh {
public:
    // A `std::string` must not be built from a null pointer, so an unset PATH is kept as an empty
    // string.
    FakeGh() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        std::filesystem::create_directories(bin());
        std::filesystem::copy_file(std::filesystem::path(QM_TEST_FIXTURES_DIR) / "git" / "fake-gh", bin() / "gh");
        ::chmod((bin() / "gh").c_str(), 0755);
        std::filesystem::create_directories(repo());
        ::setenv("FAKE_GH_DIR", answers().c_str(), 1);
        ::setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
    }
    ~FakeGh() { ::setenv("PATH", old_path_.c_str(), 1); }

    std::filesystem::path bin() const { return dir_ / "bin"; }
    std::filesystem::path repo() const { return dir_ / "repo"; }
    const std::filesystem::path& answers() const { return dir_.path(); }
    // `command` is the stem of three files holding output, exit code and error text. Leaving out
    // the last two arguments scripts a plain success.
    void answer(const std::string& command, const std::string& out, int exit = 0, const std::string& err = "")
    {
        write_file(answers() / (command + ".out"), out);
        write_file(answers() / (command + ".exit"), std::to_string(exit));
        write_file(answers() / (command + ".err"), err);
    }
    // The `.args` file appears when the script runs and is not removed by `answer`, so this stays
    // true after the first run.
    bool ran(const std::string& command) const { return std::filesystem::exists(answers() / (command + ".args")); }

private:
    TempDir dir_;
    std::string old_path_;
};

// Arguments that are neither `pr list` nor `pr create` get the answer named "other". The cancel
// flag is new and stays unset, so it cannot be the cause of an error.
Result<ProcessOutput, GitHubCliError> run_other(const FakeGh& gh, const std::vector<std::string>& arguments)
{
    return run_gh_command(arguments, gh.repo(), 30, new_cancel_flag());
}

TEST(ResolveGhExecutable, FirstRegularFileOnPath)
{
    TempDir dir;
    // A directory called `gh` exists under that name but is not a regular file, so the search has
    // to go past it.
    std::filesystem::create_directories(dir / "first" / "gh");
    write_file(dir / "second" / "gh", "#!/bin/sh\n");
    std::string old_path = std::getenv("PATH");
    ::setenv("PATH", ((dir / "first").string() + "::" + (dir / "second").string()).c_str(), 1);
    // PATH reads `first::second`. The directory in the first entry and the empty entry between the
    // colons give no match, so the file in the last one is found.
    EXPECT_EQ(resolve_gh_executable(), dir / "second" / "gh");
    ::unsetenv("PATH");
    EXPECT_EQ(resolve_gh_executable(), std::nullopt);
    // The low-level call reports its own error kind, while `create_pull_request` turns the same
    // condition into a `CommandError` with a code and message.
    EXPECT_EQ(run_gh_command({"auth", "status"}, dir.path(), 30, new_cancel_flag()).error(),
              GitHubCliError::cli_missing);
    EXPECT_EQ(create_pull_request(dir.path(), "o/r", "h", "t", "b").error(),
              (CommandError{"AGENT_UNAVAILABLE", "A requested coding agent is not installed or compatible."}));
    ::setenv("PATH", old_path.c_str(), 1);
}

TEST(RunGhCommand, ArgumentLimitsBeforeAnythingRuns)
{
    FakeGh gh;
    // One byte over the 65536 bytes that a single argument may have.
    EXPECT_EQ(run_other(gh, {std::string(65537, 'a')}).error(), GitHubCliError::invalid_arguments);
    // The explicit length keeps the embedded NUL, where the string would otherwise end after "a".
    // Process arguments are C strings and could not carry it.
    EXPECT_EQ(run_other(gh, {std::string("a\0b", 3)}).error(), GitHubCliError::invalid_arguments);
    std::vector<std::string> sixteen(16, std::string(65536, 'a'));
    // This has to come before the accepted call below, which leaves a record that `ran` would find
    // from then on.
    EXPECT_FALSE(gh.ran("other"));
    // Sixteen arguments of 65536 bytes make 1048576 bytes and pass. One further argument of a
    // single byte is refused.
    EXPECT_TRUE(run_other(gh, sixteen));
    sixteen.push_back("a");
    EXPECT_EQ(run_other(gh, sixteen).error(), GitHubCliError::invalid_arguments);
}

TEST(RunGhCommand, ClassifiesHowGhEnded)
{
    FakeGh gh;
    struct Case {
        int exit;
        const char* err;
        // Empty means that the run must succeed.
        std::optional<GitHubCliError> error;
    };
    // The login phrases match in either letter case, and they count only after a non-zero exit:
    // the last case has such a phrase but exits with 0 and succeeds.
    const Case cases[] = {
        {1, "You are NOT LOGGED into any GitHub hosts", GitHubCliError::not_authenticated},
        {1, "error: not authenticated", GitHubCliError::not_authenticated},
        {1, "something else", GitHubCliError::command_failed},
        {0, "not logged in, but fine", std::nullopt},
    };
    for (const auto& c : cases) {
        gh.answer("other", "out", c.exit, c.err);
        auto result = run_other(gh, {"auth", "status"});
        if (c.error) {
            ASSERT_FALSE(result) << c.err;
            EXPECT_EQ(result.error(), *c.error) << c.err;
        } else {
            ASSERT_TRUE(result) << c.err;
            EXPECT_EQ(result->stdout_text, "out");
        }
    }
    auto cancel = new_cancel_flag();
    cancel->store(true);
    // The last case left an answer that exits with 0, so the two errors here come from the flag
    // and from the zero time limit.
    EXPECT_EQ(run_gh_command({"x"}, gh.repo(), 30, cancel).error(), GitHubCliError::cancelled);
    EXPECT_EQ(run_gh_command({"x"}, gh.repo(), 0, new_cancel_flag()).error(), GitHubCliError::timed_out);
}

TEST(ListPullRequests, ReadsEntriesAndSkipsMalformedOnes)
{
    FakeGh gh;
    gh.answer("list", R"([
        {"number": 7, "title": "Add login", "state": "OPEN", "url": "https://github.com/o/r/pull/7",
         "headRefName": "feature", "baseRefName": "main", "isDraft": true, "reviewDecision": "APPROVED",
         "mergeStateStatus": "CLEAN",
         "statusCheckRollup": [{"conclusion": "success", "status": "completed"}]},
        {"number": 8, "url": "https://github.com/o/r/pull/8", "reviewDecision": "",
         "statusCheckRollup": [{"conclusion": "SUCCESS", "status": "COMPLETED"}, {"status": "IN_PROGRESS"}]},
        {"number": 9, "url": "https://github.com/o/r/pull/9",
         "statusCheckRollup": [{"status": "IN_PROGRESS"}, {"conclusion": "timed_out", "status": "COMPLETED"}, 3]},
        {"number": -1, "url": "https://github.com/o/r/pull/1"},
        {"number": 2},
        {"number": 3, "url": "https://example.com/o/r/pull/3"},
        "not an object"
    ])");
    auto pulls = list_pull_requests(gh.repo());
    ASSERT_TRUE(pulls);
    // Numbers 7, 8 and 9 remain. The negative number, the entry without a URL, the one on another
    // host and the plain string are dropped without failing the listing.
    ASSERT_EQ(pulls->size(), 3u);
    const auto& first = (*pulls)[0];
    EXPECT_EQ(first.title, "Add login");
    EXPECT_TRUE(first.is_draft);
    EXPECT_EQ(first.review_decision, "APPROVED");
    EXPECT_EQ(first.checks_status, "success");
    EXPECT_EQ(first.checks_total, 1u);
    const auto& second = (*pulls)[1];
    EXPECT_EQ(second.title, "Pull request #8");
    EXPECT_EQ(second.state, "UNKNOWN");
    EXPECT_EQ(second.merge_state_status, "UNKNOWN");
    EXPECT_EQ(second.head_ref_name, "");
    EXPECT_EQ(second.review_decision, std::nullopt);
    // One check succeeded and one is still running, which makes the whole pending.
    EXPECT_EQ(second.checks_status, "pending");
    // A failed check outranks a running one, even when the running one is listed first and a
    // non-object follows.
    EXPECT_EQ((*pulls)[2].checks_status, "failure");
    EXPECT_EQ(read_file(gh.answers() / "list.args"),
              "pr\nlist\n--limit\n50\n--json\nnumber,title,state,url,headRefName,baseRefName,isDraft,"
              "statusCheckRollup,reviewDecision,mergeStateStatus\n");

    gh.answer("list", "{\"not\": \"an array\"}");
    EXPECT_EQ(list_pull_requests(gh.repo()).error(), GitHubCliError::invalid_output);
    // The scripted answer is still the invalid object, so this error shows that the folder is
    // checked before output is read.
    EXPECT_EQ(list_pull_requests(gh.repo() / "missing").error(), GitHubCliError::repository_missing);
}

TEST(CreatePullRequest, ReportsThePullRequestThatGhCreated)
{
    FakeGh gh;
    gh.answer("create", "Creating pull request for feature into main\n\nhttps://github.com/o/r/pull/42\n");
    // The listing does not show it yet.
    gh.answer("list", R"([{"number": 5, "url": "https://github.com/o/r/pull/5", "headRefName": "other"}])");
    auto created = create_pull_request(gh.repo(), "o/r", "feature", "Add login", "--body text");
    ASSERT_TRUE(created);
    // The number comes from the printed URL. As the listing has only number 5, title and branch
    // are taken from the call's arguments.
    EXPECT_EQ(created->number, 42u);
    EXPECT_EQ(created->url, "https://github.com/o/r/pull/42");
    EXPECT_EQ(created->title, "Add login");
    EXPECT_EQ(created->head_ref_name, "feature");
    EXPECT_EQ(created->state, "OPEN");
    // A body that starts with dashes stays one argument directly after `--body`, so it is passed
    // as a value.
    EXPECT_EQ(read_file(gh.answers() / "create.args"),
              "pr\ncreate\n--repo\no/r\n--head\nfeature\n--title\nAdd login\n--body\n--body text\n");

    gh.answer("list", R"([{"number": 42, "title": "Listed", "url": "https://github.com/o/r/pull/42",
                           "headRefName": "feature", "state": "OPEN"}])");
    auto listed = create_pull_request(gh.repo(), "o/r", "feature", "Add login", "body");
    ASSERT_TRUE(listed);
    // Once the listing has number 42, its title wins over the requested one.
    EXPECT_EQ(listed->title, "Listed");

    gh.answer("create", "", 1, "a pull request already exists");
    EXPECT_EQ(create_pull_request(gh.repo(), "o/r", "feature", "t", "b").error(), AGENT_OPERATION_FAILED);
    gh.answer("create", "no address printed\n");
    gh.answer("list", "[]");
    // An exit code of 0 is not enough: without a pull request URL in the output the call fails.
    EXPECT_EQ(create_pull_request(gh.repo(), "o/r", "feature", "t", "b").error(), AGENT_OPERATION_FAILED);
}

}  // namespace
}  // namespace qm
