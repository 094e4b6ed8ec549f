#include "platform/xvfb/private_display.h"
#include "process/job_ledger.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::xvfb {
namespace {

using namespace std::chrono_literals;

bool alive(pid_t pid)
{
    // A zombie still answers kill(0): read its state instead.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* file = std::fopen(path, "r");
    if (!file)
        return false;
    int read_pid = 0;
    char name[256];
    char state = 0;
    int fields = std::fscanf(file, "%d %255s %c", &read_pid, name, &state);
    std::fclose(file);
    return fields == 3 && state != 'Z' && state != 'X';
}

bool wait_until_gone(pid_t pid)
{
    return testing::wait_until([&] { return !alive(pid); }, 30s, 20ms);
}

// Whether an X client with the given authority file can open the display
// (xdpyinfo, from x11-utils).
bool accepts_clients(const std::string& display, const std::string& authority)
{
    std::string command = "XAUTHORITY='" + authority + "' xdpyinfo -display '" + display + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class PrivateDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!find_xvfb())
            GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    }
};

TEST_F(PrivateDisplayTest, StartsOnAFreeDisplayAndEndsWithItsOwner)
{
    auto first = PrivateDisplay::start();
    ASSERT_TRUE(first) << first.error().message;
    auto second = PrivateDisplay::start();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE((*first)->name(), (*second)->name());
    EXPECT_TRUE(accepts_clients((*first)->name(), (*first)->authority()));
    // Only with its own cookie: not without one, nor with the other display's.
    EXPECT_FALSE(accepts_clients((*first)->name(), "/nonexistent"));
    EXPECT_FALSE(accepts_clients((*first)->name(), (*second)->authority()));
    struct stat folder {};
    ASSERT_EQ(::stat(std::filesystem::path((*first)->authority()).parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    pid_t pid = (*first)->pid();
    auto name = (*first)->name();
    auto authority = (*first)->authority();
    first->reset();
    EXPECT_TRUE(wait_until_gone(pid));
    EXPECT_FALSE(accepts_clients(name, authority));
    EXPECT_FALSE(std::filesystem::exists(authority));
    EXPECT_TRUE(accepts_clients((*second)->name(), (*second)->authority()));
}

TEST_F(PrivateDisplayTest, WithoutXvfbTheDisplayIsUnavailable)
{
    qm::testing::TempDir empty;
    qm::testing::ScopedVariable path("PATH", empty.path().string());
    auto display = PrivateDisplay::start();
    ASSERT_FALSE(display);
    EXPECT_EQ(display.error().message, "No display is available: Xvfb is not installed.");
}

// An application killed with SIGKILL cannot end its display; the next start
// ends it from the process-job ledger.
TEST_F(PrivateDisplayTest, ADisplayLeftBySigkillIsEndedAtTheNextStart)
{
    qm::testing::TempDir dir;
    auto ledger = dir.path() / "process-jobs";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t application = ::fork();
    ASSERT_GE(application, 0);
    if (application == 0) {
        ::close(report[0]);
        keep_process_job_ledger(ledger);
        auto display = PrivateDisplay::start();
        pid_t pid = display ? (*display)->pid() : 0;
        (void)!::write(report[1], &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t xvfb = 0;
    ASSERT_EQ(::read(report[0], &xvfb, sizeof xvfb), static_cast<ssize_t>(sizeof xvfb));
    ::close(report[0]);
    ASSERT_GT(xvfb, 0);

    ::kill(application, SIGKILL);
    ::waitpid(application, nullptr, 0);
    ASSERT_TRUE(alive(xvfb)) << "the display outlived its killed owner, as a leftover would";

    EXPECT_EQ(end_jobs_of_previous_run(ledger), 1u);
    EXPECT_TRUE(wait_until_gone(xvfb));
}

}  // namespace
}  // namespace qm::xvfb
