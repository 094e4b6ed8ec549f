/*
 * Drives GitHub sign-in through the status, login and authorize commands, with files in the fake
 * gh's directory acting as switches for the account and for how a login ends. A login runs in the
 * background after its command returns, so the tests poll the status until its text or progress
 * flag changes and only then assert. The commands share one login state: a second request joins
 * the running login, and stopping it shows in the next status. Switch files are written before the
 * step that reads them.
 */
#include "integration_fixture.h"
#include "integrations/github_sign_in.h"

#include <signal.h>

namespace qm {
namespace {

using testing::eventually;

class GitHubSignInTest : public testing::IntegrationTest {
protected:
    GitHubStatus status() { return *github_status(*services_, {}); }
    // Reads the pid the login process left in login.pid. Without that file pid stays 0 and the
    // answer is false; the check also matters because kill with pid 0 would address the test's own
    // process group. Signal 0 delivers nothing and only asks whether the process exists, and an
    // unreaped one still does, so false also means it was reaped.
    bool login_process_alive()
    {
        std::ifstream in(gh_dir() / "login.pid");
        int pid = 0;
        in >> pid;
        return pid > 0 && ::kill(pid, 0) == 0;
    }
    // Counts the recorded calls by their first two arguments. The size check comes first because a
    // shorter call has no call[1].
    int gh_runs(const std::string& first, const std::string& second)
    {
        int count = 0;
        for (const auto& call : gh_calls())
            count += call.size() >= 2 && call[0] == first && call[1] == second;
        return count;
    }
};

TEST_F(GitHubSignInTest, WithoutGhNothingStarts)
{
    ::setenv("PATH", "/nonexistent", 1);
    // Only bin() holds the fake, so replacing PATH hides it; TearDown puts the old value back.
    auto missing = status();
    EXPECT_FALSE(missing.available);
    EXPECT_FALSE(missing.authenticated);
    EXPECT_FALSE(missing.auth_in_progress);
    EXPECT_EQ(missing.executable_path, std::nullopt);
    EXPECT_EQ(missing.detail, "Install GitHub CLI to enable repository and pull-request workflows.");
    // A login without gh is not an error: it returns the same kind of status, with the advice to
    // install.
    auto login = *github_login(*services_, {});
    EXPECT_FALSE(login.auth_in_progress);
    EXPECT_EQ(login.detail, missing.detail);
}

TEST_F(GitHubSignInTest, ReadsTheSignedInAccount)
{
    // No user.json exists yet, which the fake treats as signed out.
    auto signed_out = status();
    EXPECT_TRUE(signed_out.available);
    EXPECT_EQ(signed_out.executable_path, (bin() / "gh").string());
    EXPECT_FALSE(signed_out.authenticated);
    EXPECT_EQ(signed_out.detail, "Run GitHub device login to connect an account.");
    write("user.json", R"({"login": "dev-user", "id": 4217})");
    auto signed_in = status();
    EXPECT_TRUE(signed_in.authenticated);
    EXPECT_EQ(signed_in.user, "dev-user");
    EXPECT_EQ(signed_in.user_id, 4217u);
    EXPECT_EQ(signed_in.detail, "Signed in as dev-user.");
    EXPECT_EQ(signed_in.checked_at.size(), 24u);
    EXPECT_EQ(gh_calls().back(), (std::vector<std::string>{"api", "user", "--jq", "[.login, (.id|tostring)] | @tsv"}));

    struct Case {
        std::string output;
        bool accepted;
    };
    // The raw output is one login, a tab and an id. The login may have 39 characters but not 40,
    // and no underscore or hyphen at either end or doubled. The id runs from 1 to
    // 9007199254740991, which is 2^53 - 1, and may carry a plus sign.
    const Case cases[] = {
        {"dev-user\t4217\n", true},
        {"dev-user\t+4217", true},
        {std::string(39, 'a') + "\t1", true},
        {std::string(40, 'a') + "\t1", false},
        {"-dev\t1", false},
        {"dev-\t1", false},
        {"de--v\t1", false},
        {"de_v\t1", false},
        {"dev\t0", false},
        {"dev\t9007199254740991", true},
        {"dev\t9007199254740992", false},
        {"dev 1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_github_user(c.output).has_value(), c.accepted) << c.output;
}

// The words "one-time code" match in either case and must be present, but the code itself has to
// be in capitals.
TEST_F(GitHubSignInTest, FindsTheOneTimeCode)
{
    EXPECT_EQ(find_one_time_code("! First copy your One-Time Code: AB12-CD34\n"), "AB12-CD34");
    EXPECT_EQ(find_one_time_code("! First copy your one-time code: ab12-cd34\n"), std::nullopt);
    EXPECT_EQ(find_one_time_code("Code: AB12-CD34\n"), std::nullopt);
    // AB12-CD345 is one character too long. It is passed over whole, not cut to AB12-CD34, and the
    // search goes on to the next candidate.
    EXPECT_EQ(find_one_time_code("one-time code: AB12-CD345 then WXYZ-1234\r\n"), "WXYZ-1234");
}

TEST_F(GitHubSignInTest, DeviceLoginShowsTheCodeAndFinishes)
{
    write("login-output", "! First copy your one-time code: WXYZ-1234\n- Press Enter to open github.com\n");
    auto started = *github_login(*services_, {});
    EXPECT_TRUE(started.auth_in_progress);
    // The process may or may not have printed its code by the time the command returns, so both
    // texts are right.
    EXPECT_TRUE(started.detail == "Opening GitHub device login\u2026" || started.detail.starts_with("Enter one-time"))
        << started.detail;
    ASSERT_TRUE(eventually([&] { return status().detail.find("WXYZ-1234") != std::string::npos; }));
    EXPECT_EQ(status().detail, "Enter one-time code WXYZ-1234 at https://github.com/login/device to finish "
                               "authorization. You can type it manually if the clipboard did not work.");
    // A second request while the first runs starts no second gh.
    auto again = *github_projects_authorize(*services_, {});
    // The request was for project access, yet the answer describes the login already running, with
    // its code.
    EXPECT_TRUE(again.auth_in_progress);
    EXPECT_NE(again.detail.find("WXYZ-1234"), std::string::npos);
    EXPECT_EQ(gh_runs("auth", "login"), 1);
    EXPECT_EQ(gh_runs("auth", "refresh"), 0);
    for (const auto& call : gh_calls())
        if (call[0] == "auth") {
            EXPECT_EQ(call, (std::vector<std::string>{"auth", "login", "--hostname", "github.com", "--web",
                                                      "--clipboard", "--git-protocol", "https"}));
        }

    // The account must exist before login-finish lets the process end; otherwise the first status
    // after the login could still read as signed out.
    write("user.json", R"({"login": "dev-user", "id": 4217})");
    write("login-finish", "");
    ASSERT_TRUE(eventually([&] { return !status().auth_in_progress; }));
    auto finished = status();
    EXPECT_TRUE(finished.authenticated);
    // The outcome of the login takes the place of the usual "Signed in as" text.
    EXPECT_EQ(finished.detail, "GitHub device login finished.");
}

TEST_F(GitHubSignInTest, ProjectsAuthorizationCanFail)
{
    write("login-fail", "");
    github_projects_authorize(*services_, {});
    ASSERT_TRUE(eventually([&] { return !status().auth_in_progress; }));
    EXPECT_EQ(status().detail, "GitHub Projects authorization could not be completed.");
    auto calls = gh_calls();
    // Status polls make gh calls of their own, so the refresh is searched for and not expected at
    // a fixed position.
    auto refresh = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call[0] == "auth"; });
    ASSERT_NE(refresh, calls.end());
    EXPECT_EQ(*refresh, (std::vector<std::string>{"auth", "refresh", "--hostname", "github.com", "--scopes",
                                                  "read:project,project", "--clipboard"}));
}

TEST_F(GitHubSignInTest, StoppingEndsARunningLogin)
{
    github_login(*services_, {});
    // Without this wait the process might not have started, and the check for its end would pass
    // for the wrong reason.
    ASSERT_TRUE(eventually([&] { return login_process_alive(); }));
    stop_github_device_login(*services_->github().login_state());
    // Checked at once, without polling: stopping must not return before the process is gone.
    EXPECT_FALSE(login_process_alive());
    auto stopped = status();
    EXPECT_FALSE(stopped.auth_in_progress);
    EXPECT_EQ(stopped.detail, "GitHub device login stopped.");

    // The service going away (the application's exit) ends a login too.
    github_login(*services_, {});
    // login.pid may still name the first login, but that process has ended, so this waits for the
    // new one.
    ASSERT_TRUE(eventually([&] { return login_process_alive(); }));
    services_.reset();
    EXPECT_FALSE(login_process_alive());
}

}  // namespace
}  // namespace qm
