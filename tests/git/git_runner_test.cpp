#include "git/git.h"
#include "git/git_errors.h"
#include "git/git_fixture.h"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace testing;

// Points PATH somewhere without git for the life of the value.
class PathWithoutGit {
public:
    explicit PathWithoutGit(const std::filesystem::path& empty) : old_(std::getenv("PATH"))
    {
        ::setenv("PATH", empty.c_str(), 1);
    }
    ~PathWithoutGit() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST(RunGit, TrimsOnlyTrailingWhiteSpace)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    auto text = run_git(repo, {"-c", "alias.say=!printf '  padded\\n\\n'", "say"}, 30, {}, new_cancel_flag());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "  padded");
}

TEST(RunGit, FailuresCarryGitsExitCodeWhenGitRan)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    auto failed = run_git(repo, {"rev-parse", "--verify", "no-such-ref"}, 30, {}, new_cancel_flag());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, GitErrorKind::git_command_failed);
    EXPECT_EQ(failed.error().exit_code, 128);
    EXPECT_EQ(git_error_to_command_error(failed.error()), GIT_COMMAND_FAILED_ERROR);

    PathWithoutGit no_git(dir / "empty");
    auto missing = run_git(repo, {"status"}, 30, {}, new_cancel_flag());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().exit_code, std::nullopt);
    EXPECT_EQ(git_toplevel(repo, new_cancel_flag()), std::nullopt);
}

TEST(RunGit, ErrorKindsMapToTheirCommandErrors)
{
    EXPECT_EQ(git_error_to_command_error(not_git_repository()), NOT_GIT_REPOSITORY_ERROR);
    EXPECT_EQ(git_error_to_command_error(invalid_git_input()), INVALID_GIT_INPUT_ERROR);
    EXPECT_STREQ(NOT_GIT_REPOSITORY_ERROR.message, "The Git operation could not be completed.");
}

TEST(RedactGitWords, UrlUserInformationAndSecretsGoOtherWordsStay)
{
    struct Case {
        std::string words;
        std::string redacted;
    };
    const Case cases[] = {
        {"fatal: unable to access 'https://bot:s3cret@host.example/r.git/': 403",
         "fatal: unable to access 'https://[redacted]@host.example/r.git/': 403"},
        {"remote: see https://ghx0token@host.example/help and http://a@b@host/x",
         "remote: see https://[redacted]@host.example/help and http://[redacted]@host/x"},
        {"error: failed to push some refs to 'git@host.example:r.git'",
         "error: failed to push some refs to 'git@host.example:r.git'"},
        {"https://host.example/a@b stays: the @ is in the path",
         "https://host.example/a@b stays: the @ is in the path"},
        {"hint: password=hunter2 was in the hook's output", "hint: password=[redacted] was in the hook's output"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_git_words(c.words), c.redacted) << c.words;
}

TEST(GitCommandFailure, MessageIsTheSentenceThenGitsWords)
{
    EXPECT_EQ(GitCommandFailure(GIT_COMMAND_FAILED_ERROR).full_message(), "The Git operation could not be completed.");
    GitCommandFailure failure(GIT_COMMAND_FAILED_ERROR, "fatal: no such remote");
    auto json = failure.to_json();
    EXPECT_EQ(json.at("code"), "GIT_COMMAND_FAILED");
    EXPECT_EQ(json.at("message"), "The Git operation could not be completed. fatal: no such remote");
    EXPECT_EQ(json.as_object().size(), 2u);
}

TEST(RunGitProcess, OptionsSayWhetherACutOffOutputFailsAndHowPathsAreRead)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    commit_files(repo, {{"*", "star\n"}, {"a.txt", "a\n"}});
    write_file(repo / "*", "changed\n");
    write_file(repo / "a.txt", "changed\n");
    std::vector<std::string> changed{"diff", "--name-only", "--", "*"};

    GitOptions options;
    options.literal_pathspecs = true;
    auto literal = run_git_process(repo, changed, options, new_cancel_flag());
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->stdout_text, "*\n");
    options.literal_pathspecs = false;
    auto glob = run_git_process(repo, changed, options, new_cancel_flag());
    ASSERT_TRUE(glob);
    EXPECT_EQ(glob->stdout_text, "*\na.txt\n");

    options.capture_limit = 3;
    auto cut = run_git_process(repo, changed, options, new_cancel_flag());
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().output.truncated);
    EXPECT_NE(git_failure_text(repo, changed, cut.error()).find("output exceeded the capture limit"),
              std::string::npos);
    options.cut_off_fails = false;
    auto kept = run_git_process(repo, changed, options, new_cancel_flag());
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->truncated);
    EXPECT_EQ(kept->stdout_text, "*\na");
}

TEST(RunGitProcess, WithoutHooksTheRepositorysHooksDoNotRun)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    commit_files(repo, {{"a.txt", "a\n"}});
    write_file(repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nexit 1\n");
    std::filesystem::permissions(repo / ".git" / "hooks" / "pre-commit", std::filesystem::perms::owner_all);
    write_file(repo / "a.txt", "b\n");
    std::vector<std::string> commit{"commit", "-q", "-am", "change"};
    GitOptions options;
    auto refused = run_git_process(repo, commit, options, new_cancel_flag());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().output.exit_code, 1);
    options.no_hooks = true;
    EXPECT_TRUE(run_git_process(repo, commit, options, new_cancel_flag()));
}

TEST(GitToplevel, FindsTheRootFromASubfolderAndNothingOutside)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    std::filesystem::create_directories(repo / "a" / "b");
    EXPECT_EQ(git_toplevel(repo / "a" / "b", new_cancel_flag()), repo);
    EXPECT_EQ(git_toplevel(dir.path(), new_cancel_flag()), std::nullopt);
    EXPECT_EQ(git_toplevel(dir / "missing", new_cancel_flag()), std::nullopt);
}

// Queries run side by side each get their own answer, in the order asked,
// and a failing one empties only its own.
TEST(RunGitTextsTogether, EachQueryGetsItsOwnAnswerInOrder)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    git(repo, {"config", "qm.first", "one"});
    git(repo, {"config", "qm.second", "two"});
    auto answers = run_git_texts_together(repo,
                                          {{"config", "--get", "qm.first"},
                                           {"no-such-subcommand"},
                                           {"config", "--get", "qm.second"},
                                           git_toplevel_query()},
                                          new_cancel_flag());
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0], "one");
    EXPECT_EQ(answers[1], std::nullopt);
    EXPECT_EQ(answers[2], "two");
    EXPECT_EQ(git_toplevel_from(answers[3]), repo);
    EXPECT_EQ(git_toplevel_from(std::string((dir / "missing").string())), std::nullopt);
    EXPECT_TRUE(run_git_texts_together(repo, {}, new_cancel_flag()).empty());
}

TEST(RunGitCommand, ReturnsTheWholeFailure)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    auto failed = run_git_command(repo, {"checkout", "no-such-branch"}, 30, new_cancel_flag());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ProcessFailure::Kind::unsuccessful);
    EXPECT_NE(failed.error().output.stderr_text.find("no-such-branch"), std::string::npos);
}

TEST(RunGitInDirectory, BoundOfFourMebibytesPerStream)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    write_file(repo / "exact", std::string(4194304, 'x'));
    write_file(repo / "over", std::string(4194305, 'x'));
    commit_all(repo, "blobs");
    auto exact = run_git_in_directory(repo, {"show", "HEAD:exact"});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->first.size(), 4194304u);
    EXPECT_TRUE(exact->second);
    auto over = run_git_in_directory(repo, {"show", "HEAD:over"});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), GIT_OPERATION_FAILED_ERROR);

    auto refused = run_git_in_directory(repo, {"rev-parse", "--verify", "missing"});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->second);
    EXPECT_EQ(git_query_text(repo, {"rev-parse", "--verify", "missing"}), std::nullopt);
    EXPECT_EQ(git_query_text(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
}

TEST(RunGitForAgentOperation, UntrimmedOutputOrOperationFailed)
{
    TempDir dir;
    auto repo = make_repo(dir / "repo");
    auto text = run_git_for_agent_operation(repo, {"rev-parse", "--git-dir"});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, ".git\n");
    auto failed = run_git_for_agent_operation(repo, {"rev-parse", "--verify", "missing"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), AGENT_OPERATION_FAILED);
}

TEST(GitTextHelpers, SmallRules)
{
    EXPECT_EQ(branch_or_main(std::nullopt), "main");
    EXPECT_EQ(branch_or_main("dev"), "dev");
    struct Case {
        std::string path;
        std::string text;
    };
    for (const auto& c : {Case{"/usr/local/bin", "/usr/local/bin"}, Case{"\\\\?\\", ""}, Case{"\\\\?\\C:\\x", "C:\\x"},
                          Case{"\\\\?\\UNC\\server\\share", "\\\\server\\share"}})
        EXPECT_EQ(strip_verbatim_path_prefix(c.path), c.text) << c.path;
    EXPECT_EQ(trim_end("a \t\n\xE3\x80\x80"), "a");
    EXPECT_EQ(split_white_space(" 3\t1\xC2\xA0x "), (std::vector<std::string_view>{"3", "1", "x"}));
    using namespace std::string_literals;
    EXPECT_EQ(split_nul("a\0b\0"s), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(split_lines("a\r\nb\n\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
}

}  // namespace
}  // namespace qm
