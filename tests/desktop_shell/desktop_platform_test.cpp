/*
 * Checks the real desktop platform pieces against actual processes and a fake shell. The opener
 * tests run a copied script in place of the system opener and read back the files it leaves in a
 * temporary directory. The relaunch tests fork first, because a successful relaunch replaces the
 * calling process. The platform tests check the exit code, the remembered executable and the
 * dialog answers.
 */
#include "platform/desktop/relaunch.h"
#include "platform/desktop/shell_desktop_platform.h"
#include "platform/desktop/system_opener.h"
#include "support/fake_shell.h"
#include "support/leaked_descriptors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace qm::desktop {
namespace {

class SystemOpenerTest : public ::testing::Test {
protected:
    // The script is copied into the test's own directory, where its output files are then looked
    // up, so tests don't see each other's recordings.
    SystemOpenerTest()
    {
        std::filesystem::copy_file(std::filesystem::path(QM_TEST_FIXTURES_DIR) / "desktop/record-open.sh", script);
    }

    std::string recorded() { return qm::testing::read_file(temp / "opened.txt"); }

    qm::testing::TempDir temp;
    std::filesystem::path script = temp / "record-open.sh";
};

TEST_F(SystemOpenerTest, TheTargetIsOneArgumentThatNoShellReads)
{
    SystemOpener opener({script.string(), std::chrono::seconds(30)});
    // Quotes, spaces, a semicolon and two kinds of command substitution would all change or split
    // the target if a shell parsed it.
    std::string target = "https://example.com/a b?c='d'&e=\"f\";$(touch " + (temp / "pwned").string() + ")`id`";
    ASSERT_TRUE(opener.open(target));
    EXPECT_EQ(recorded(), "1\n" + target + "\n");
    EXPECT_FALSE(std::filesystem::exists(temp / "pwned"));
}

TEST_F(SystemOpenerTest, TheOpenersVerdictIsReported)
{
    SystemOpener opener({script.string(), std::chrono::seconds(30)});
    EXPECT_FALSE(opener.open("/please/fail"));
    SystemOpener missing({(temp / "no-such-opener").string(), std::chrono::seconds(30)});
    EXPECT_FALSE(missing.open("/x"));
}

TEST_F(SystemOpenerTest, AnOpenerThatStaysCountsAsStarted)
{
    // The opener gets 300 ms here, and the 20 second bound shows that open doesn't wait for the
    // script to finish.
    SystemOpener opener({script.string(), std::chrono::milliseconds(300)});
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(opener.open("/linger/here"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(SystemOpenerTest, TheOpenerHoldsNoSocketOfOurs)
{
    qm::testing::LeakedDescriptors leaked;
    SystemOpener opener({script.string(), std::chrono::seconds(30)});
    ASSERT_TRUE(opener.open("descriptors"));
    auto listing = qm::testing::read_file(temp / "descriptors.txt");
    // Finding /dev/null proves the listing was really written, so the absence of sockets below
    // means something.
    EXPECT_NE(listing.find("/dev/null"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

// Gives 99 when body returns normally and -1 when the child did not exit by itself, for example
// when a signal killed it.
int exit_status_of_child(const std::function<void()>& body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Relaunch, ReplacesTheProcessWithTheNewExecutable)
{
    EXPECT_EQ(exit_status_of_child([] { relaunch("/bin/sh", {"sh", "-c", "exit 7"}); }), 7);
    // A failed replacement returns, and the process goes on.
    EXPECT_EQ(exit_status_of_child([] {
                  // 42 needs relaunch to return with an error detail; an empty detail would give
                  // 1.
                  auto error = relaunch("/nonexistent/quillmarrow", {"quillmarrow"});
                  ::_exit(error.detail.empty() ? 1 : 42);
              }),
              42);
}

TEST(ShellDesktopPlatform, RestartAsksForTheRestartExitAndRemembersTheExecutable)
{
    qm::testing::FakeShell shell;
    ShellDesktopPlatform platform(shell);
    platform.restart("/opt/quillmarrow/bin/quillmarrow");
    EXPECT_EQ(shell.exit_code, RESTART_EXIT_CODE);
    EXPECT_EQ(take_pending_relaunch(), std::filesystem::path("/opt/quillmarrow/bin/quillmarrow"));
    // Taking the pending path clears it, so a second take finds nothing.
    EXPECT_EQ(take_pending_relaunch(), std::nullopt);
}

TEST(ShellDesktopPlatform, DialogsAreCancelledUnlessAResponderAnswers)
{
    qm::testing::FakeShell shell;
    ShellDesktopPlatform platform(shell);
    auto answer = platform.show_file_dialog(DialogKind::pick_folder, {});
    ASSERT_TRUE(answer);
    // The call succeeded but holds no choice, which is how cancelling differs from failing.
    EXPECT_FALSE(*answer);
    platform.set_dialog_responder([](DialogKind kind, const FileDialogOptions& options) {
        return Result<std::optional<DialogChoice>, PlatformError>(
            DialogChoice{DialogChoice::Kind::path, kind == DialogKind::save_file ? *options.default_name : "/picked"});
    });
    EXPECT_EQ(platform.show_file_dialog(DialogKind::pick_folder, {}).value()->text, "/picked");
    FileDialogOptions options;
    options.default_name = "/saved";
    EXPECT_EQ(platform.show_file_dialog(DialogKind::save_file, options).value()->text, "/saved");
}

}  // namespace
}  // namespace qm::desktop
