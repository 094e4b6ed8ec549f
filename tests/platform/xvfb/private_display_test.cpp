#include "common/unique_fd.h"
#include "platform/xvfb/private_display.h"
#include "process/job.h"
#include "process/job_ledger.h"
#include "support/app_process.h"
#include "support/missing_tool.h"
#include "support/proc_scan.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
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
            QM_SKIP_FOR_MISSING_TOOL() << "Xvfb is not installed (scripts/setup.sh installs it)";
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

// The processes whose environment holds `entry` ("NAME=value").
std::vector<pid_t> processes_with(const std::string& entry)
{
    const std::string wanted = std::string(1, '\0') + entry + '\0';
    return qm::testing::processes_whose("environ", [&](const std::string& environment) {
        return (std::string(1, '\0') + environment).find(wanted) != std::string::npos;
    });
}

// The bus daemon's job mark, as its environment holds it.
std::string mark_entry_of(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string variable;
    while (std::getline(file, variable, '\0'))
        if (variable.starts_with(std::string(PROCESS_JOB_MARK) + "="))
            return variable;
    return {};
}

// An application killed with SIGKILL cannot end its display; the next start
// ends it from the process-job ledger, with the folder of its cookie and
// the session bus of its own (and what that bus started: the accessibility
// bus), which GTK would otherwise have started unrecorded.
TEST_F(PrivateDisplayTest, ADisplayLeftBySigkillIsEndedAtTheNextStart)
{
    qm::testing::TempDir dir;
    qm::testing::TempDir runtime;
    qm::testing::ScopedVariable no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    qm::testing::ScopedVariable no_runtime_bus("XDG_RUNTIME_DIR", runtime.path().string());
    ASSERT_FALSE(has_session_bus());
    auto ledger = dir.path() / "process-jobs";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t application = ::fork();
    ASSERT_GE(application, 0);
    if (application == 0) {
        ::close(report[0]);
        keep_process_job_ledger(ledger);
        auto display = PrivateDisplay::start();
        std::string line = display ? std::to_string((*display)->pid()) + " " +
                                         std::to_string((*display)->session_bus_pid()) + " " + (*display)->authority() +
                                         " " + (*display)->session_bus() + "\n"
                                   : "0\n";
        (void)!::write(report[1], line.data(), line.size());
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    std::string line;
    char c = 0;
    while (::read(report[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(report[0]);
    std::istringstream fields(line);
    pid_t xvfb = 0, bus = 0;
    std::string authority, address;
    fields >> xvfb >> bus >> authority >> address;
    ASSERT_GT(xvfb, 0) << line;
    ASSERT_GT(bus, 0) << "dbus-daemon is part of the set-up: " << line;
    const auto folder = std::filesystem::path(authority).parent_path();
    // The bus is where GTK finds it, and it starts services on request.
    auto a11y = qm::testing::run_program({"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.a11y.Bus",
                                          "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
    auto mark = mark_entry_of(bus);
    ASSERT_FALSE(mark.empty());
    auto started = processes_with(mark);
    if (a11y.status == 0) {
        EXPECT_GE(started.size(), 3u) << "the bus, its accessibility bus launcher and that bus carry the mark";
    }

    ::kill(application, SIGKILL);
    ::waitpid(application, nullptr, 0);
    ASSERT_TRUE(alive(xvfb)) << "the display outlived its killed owner, as a leftover would";
    ASSERT_TRUE(alive(bus));
    ASSERT_TRUE(std::filesystem::exists(authority));

    EXPECT_EQ(end_jobs_of_previous_run(ledger), 2u);
    EXPECT_TRUE(wait_until_gone(xvfb));
    EXPECT_TRUE(wait_until_gone(bus));
    for (pid_t pid : started)
        EXPECT_TRUE(wait_until_gone(pid)) << pid;
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The live processes whose command line holds `text`.
std::vector<pid_t> processes_naming(const std::string& text)
{
    auto found = qm::testing::processes_whose("cmdline", [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
    std::erase_if(found, [](pid_t pid) { return !alive(pid); });
    return found;
}

// How many children the single-threaded process `pid` has right now.
std::size_t child_count(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::size_t count = 0;
    for (pid_t child = 0; file >> child;)
        ++count;
    return count;
}

// Runs the application's start of its display in a child process, as the
// application does at start-up: the ledger of the previous run is ended
// first and kept anew. With `quit`, the display is ended again at once and
// the child exits 0 once that went well; else it waits to be killed.
pid_t start_display_in_child(const std::filesystem::path& ledger, bool quit)
{
    pid_t child = ::fork();
    if (child != 0)
        return child;
    end_jobs_of_previous_run(ledger);
    keep_process_job_ledger(ledger);
    auto display = PrivateDisplay::start();
    if (!quit)
        ::pause();
    bool started = display && (*display)->session_bus_pid() > 0;
    if (display)
        display->reset();
    ::_exit(started ? 0 : 1);
}

// An application killed while its display starts (once the cookie's folder
// exists, once Xvfb is spawned, once the bus daemon is spawned) leaves
// nothing that outlives its next run: no folder, no Xvfb, no bus daemon.
TEST_F(PrivateDisplayTest, AStartKilledAtAnyStepLeavesNothingAfterTheNextRun)
{
    qm::testing::TempDir runtime;
    qm::testing::ScopedVariable no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    qm::testing::ScopedVariable no_runtime_bus("XDG_RUNTIME_DIR", runtime.path().string());
    enum class Step { folder_made, display_spawned, bus_spawned };
    for (auto step : {Step::folder_made, Step::display_spawned, Step::bus_spawned}) {
        SCOPED_TRACE(static_cast<int>(step));
        qm::testing::TempDir dir;
        qm::testing::TempDir temporary;
        qm::testing::ScopedVariable tmpdir("TMPDIR", temporary.path().string());
        const auto ledger = dir.path() / "process-jobs";
        UniqueFd watch(::inotify_init1(IN_CLOEXEC));
        ASSERT_GE(watch.get(), 0);
        ASSERT_GE(::inotify_add_watch(watch.get(), temporary.path().c_str(), IN_CREATE), 0);

        pid_t application = start_display_in_child(ledger, false);
        ASSERT_GT(application, 0);
        // Killed as soon as the step shows, before the start goes further.
        bool reached = false;
        if (step == Step::folder_made) {
            pollfd entry{watch.get(), POLLIN, 0};
            reached = ::poll(&entry, 1, 30'000) == 1;
        } else {
            std::size_t children = step == Step::display_spawned ? 1 : 2;
            auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!(reached = child_count(application) >= children) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
        ::kill(application, SIGKILL);
        ::waitpid(application, nullptr, 0);
        ASSERT_TRUE(reached);

        pid_t next = start_display_in_child(ledger, true);
        ASSERT_GT(next, 0);
        int status = 0;
        ::waitpid(next, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the next run started its own display";
        EXPECT_TRUE(qm::testing::wait_until([&] { return processes_naming(temporary.path().string()).empty(); }))
            << "an Xvfb or a bus daemon of the killed start is left";
        std::string left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary.path()))
            left += " " + entry.path().lexically_relative(temporary.path()).string();
        EXPECT_EQ(left, "") << "the folder of the killed start is left";
    }
}

// A process that has a session bus keeps it: no bus of the display's own.
TEST_F(PrivateDisplayTest, AProcessWithASessionBusGetsNoOtherBus)
{
    qm::testing::ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    auto display = PrivateDisplay::start();
    ASSERT_TRUE(display) << display.error().message;
    EXPECT_EQ((*display)->session_bus(), "");
    EXPECT_EQ((*display)->session_bus_pid(), 0);
}

}  // namespace
}  // namespace qm::xvfb
