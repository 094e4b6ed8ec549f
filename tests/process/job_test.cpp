#include "common/text.h"
#include "process/job.h"
#include "process/job_cgroup.h"
#include "process/job_ledger.h"
#include "process/process_info.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "terminals/terminal_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;

enum class Leadership { session, group, none };

// Starts `sh -c script` as the leader of a new session or group. Its
// standard output goes to `out_fd` when given.
pid_t start_shell(const std::string& script, Leadership leadership, int out_fd = -1, const std::string& mark = {})
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (leadership == Leadership::session)
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    else if (leadership == Leadership::group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    std::vector<std::string> texts{"/bin/sh", "-c", script};
    std::vector<char*> argv{texts[0].data(), texts[1].data(), texts[2].data(), nullptr};
    // The job's mark joins the environment the child inherits.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry)
        entries.emplace_back(*entry);
    if (!mark.empty())
        entries.push_back(std::string(PROCESS_JOB_MARK) + "=" + mark);
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// A process is gone when it cannot be read or is a zombie waiting for its
// parent (the test, or init for grandchildren).
bool is_gone(pid_t pid)
{
    auto identity = pty::read_process_identity(static_cast<std::uint32_t>(pid));
    if (!identity)
        return true;
    return ::kill(pid, 0) != 0;
}

bool eventually_gone(const std::vector<pid_t>& pids)
{
    for (auto pid : pids)
        if (!testing::process_ends(static_cast<std::uint32_t>(pid)))
            return false;
    return true;
}

// Reads pids printed one per line by the child, `count` of them.
std::vector<pid_t> read_pids(int fd, std::size_t count)
{
    std::vector<pid_t> pids;
    std::string text;
    char buffer[256];
    while (pids.size() < count) {
        auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        std::size_t newline;
        while ((newline = text.find('\n')) != std::string::npos) {
            pids.push_back(std::stoi(text.substr(0, newline)));
            text.erase(0, newline + 1);
        }
    }
    return pids;
}

// Leaves `job` as a run that crashed leaves it: never destroyed (that would
// end it), and held from a global so that the leak checker counts it as kept.
void abandon(std::unique_ptr<ProcessJob> job)
{
    static auto* abandoned = new std::vector<std::unique_ptr<ProcessJob>>;
    abandoned->push_back(std::move(job));
}

struct Started {
    pid_t leader = 0;
    std::vector<pid_t> children;
};

// Starts `script`, which prints the pids of `count` children one per line.
Started start_with_children(const std::string& script, Leadership leadership, std::size_t count,
                            const std::string& mark = {})
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Started started;
    started.leader = start_shell(script, leadership, fds[1], mark);
    ::close(fds[1]);
    started.children = read_pids(fds[0], count);
    ::close(fds[0]);
    return started;
}

TEST(ProcessJobLedger, EndsWhatACrashedRunLeftButNeverAProcessThatReusedAPid)
{
    testing::TempDir temp;
    const auto ledger = temp / "process-jobs";
    keep_process_job_ledger(ledger);
    auto started = start_with_children("sleep 60 & echo $!; wait", Leadership::session, 1);
    ASSERT_EQ(started.children.size(), 1u);
    // The job of a run that crashes is never ended: it is left as it is.
    auto job = std::make_unique<ProcessJob>();
    ASSERT_TRUE(attach_process_job(*job, static_cast<std::uint32_t>(started.leader)));
    abandon(std::move(job));
    auto crashed = testing::read_file(ledger);
    EXPECT_EQ(crashed.rfind(std::to_string(started.leader) + " ", 0), 0u) << crashed;

    // A pid recorded with another start time now belongs to another process.
    pid_t stranger = start_shell("exec sleep 60", Leadership::group);
    auto identity = pty::read_process_identity(static_cast<std::uint32_t>(stranger));
    ASSERT_TRUE(identity);
    crashed += std::to_string(stranger) + " " + std::to_string(identity->start_seconds + 1) + " 0 0\n";
    auto left = temp / "left-by-crash";
    testing::write_file(left, crashed + "garbage line\n");
    keep_process_job_ledger(temp / "this-run");

    EXPECT_EQ(end_jobs_of_previous_run(left), 1u);
    EXPECT_TRUE(eventually_gone({started.leader, started.children.front()}));
    EXPECT_FALSE(is_gone(stranger));
    EXPECT_FALSE(std::filesystem::exists(left));
    ::kill(stranger, SIGKILL);
    for (auto pid : {started.leader, stranger})
        ::waitpid(pid, nullptr, 0);
}

// A job recorded before its process is spawned: a crash before the attach
// leaves a ledger entry without a process id, whose mark and folder the next
// start still ends; ended by its owner, the job does the same.
TEST(ProcessJobLedger, APreparedJobEndsItsMarkedProcessesAndFolderBeforeAnyAttach)
{
    testing::TempDir temp;
    const auto ledger = temp / "process-jobs";
    keep_process_job_ledger(ledger);
    for (bool crashed : {true, false}) {
        SCOPED_TRACE(crashed);
        auto mark = new_process_job_mark();
        ASSERT_TRUE(mark);
        const auto folder = temp / ("owned-" + *mark);
        auto job = std::make_unique<ProcessJob>();
        ASSERT_TRUE(prepare_process_job(*job, *mark, folder.string()));
        std::filesystem::create_directory(folder);
        pid_t spawned = start_shell("exec sleep 60", Leadership::session, -1, *mark);
        // The mark is the child's once it runs its program (the shell, then
        // the `sleep` it becomes): a crash comes later than that, and the next
        // start finds it by the mark.
        const auto marked = std::string(PROCESS_JOB_MARK) + "=" + *mark;
        const auto proc = "/proc/" + std::to_string(spawned);
        ASSERT_TRUE(testing::wait_until([&] {
            return testing::read_file(proc + "/cmdline").rfind("sleep", 0) == 0 &&
                   testing::read_file(proc + "/environ").find(marked) != std::string::npos;
        }));
        if (crashed) {
            abandon(std::move(job));
            auto left = temp / "left-by-crash";
            std::filesystem::copy_file(ledger, left, std::filesystem::copy_options::overwrite_existing);
            EXPECT_EQ(testing::read_file(left).rfind("0 0 0 0 " + *mark + " ", 0), 0u) << testing::read_file(left);
            EXPECT_EQ(end_jobs_of_previous_run(left), 1u);
        } else {
            EXPECT_TRUE(terminate_process_job(*job));
        }
        EXPECT_TRUE(eventually_gone({spawned}));
        EXPECT_FALSE(std::filesystem::exists(folder));
        ::waitpid(spawned, nullptr, 0);
    }
    keep_process_job_ledger(temp / "this-run");
}

// A job may work in another job's folder (a display's bus listens in the
// display's): the folders of a crashed run go once every job of it is ended,
// whatever the order of the ledger.
TEST(ProcessJobLedger, FoldersGoOnceEveryLeftJobIsEnded)
{
    testing::TempDir temp;
    keep_process_job_ledger(temp / "this-run");
    auto owner = new_process_job_mark();
    auto user = new_process_job_mark();
    ASSERT_TRUE(owner && user);
    const auto folder = temp / ("owned-" + *owner);
    std::filesystem::create_directory(folder);
    // Makes the folder and a file in it again as soon as they are gone, until it is ended.
    pid_t writer = start_shell("exec python3 -c 'import os, sys\n"
                               "while True:\n"
                               "    os.makedirs(sys.argv[1], exist_ok=True)\n"
                               "    open(sys.argv[1] + \"/socket\", \"w\").close()' '" +
                                   folder.string() + "'",
                               Leadership::session, -1, *user);
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(folder / "socket"); }));
    auto identity = pty::read_process_identity(static_cast<std::uint32_t>(writer));
    ASSERT_TRUE(identity);
    auto left = temp / "left-by-crash";
    testing::write_file(left, "0 0 0 0 " + *owner + " " + hex_lower(folder.string()) + "\n" + std::to_string(writer) +
                                  " " + std::to_string(identity->start_seconds) + " " +
                                  std::to_string(identity->start_microseconds) + " 1 " + *user + "\n");
    EXPECT_EQ(end_jobs_of_previous_run(left), 1u);
    EXPECT_TRUE(eventually_gone({writer}));
    EXPECT_FALSE(std::filesystem::exists(folder));
    ::waitpid(writer, nullptr, 0);
}

// A job's record goes with its terminal, yet a process the terminal left
// (setsid, a double fork) lives on with the job's mark, which begins with the
// data directory's tag: the next start ends it whatever became of its record,
// and never a process of another data directory.
TEST(ProcessJobLedger, AStartEndsEveryMarkedProcessOfItsDataDirectoryRecordedOrNot)
{
    testing::TempDir ours;
    testing::TempDir theirs;
    keep_process_job_ledger(theirs / "process-jobs");
    auto their_mark = new_process_job_mark();
    keep_process_job_ledger(ours / "process-jobs");
    auto our_mark = new_process_job_mark();
    auto our_other_mark = new_process_job_mark();
    ASSERT_TRUE(their_mark && our_mark && our_other_mark);
    EXPECT_EQ(our_mark->substr(0, 16), our_other_mark->substr(0, 16));
    EXPECT_NE(our_mark->substr(0, 16), their_mark->substr(0, 16));
    EXPECT_NE(*our_mark, *our_other_mark);
    pid_t left = start_shell("exec sleep 60", Leadership::session, -1, *our_mark);
    pid_t theirs_running = start_shell("exec sleep 60", Leadership::session, -1, *their_mark);
    for (const auto& started : {std::pair{left, *our_mark}, std::pair{theirs_running, *their_mark}}) {
        const auto proc = "/proc/" + std::to_string(started.first);
        const auto marked = std::string(PROCESS_JOB_MARK) + "=" + started.second;
        ASSERT_TRUE(testing::wait_until([&] {
            return testing::read_file(proc + "/cmdline").rfind("sleep", 0) == 0 &&
                   testing::read_file(proc + "/environ").find(marked) != std::string::npos;
        }));
    }
    // The crashed run recorded no job at all.
    testing::write_file(ours / "process-jobs", "");
    keep_process_job_ledger(ours / "this-run");

    EXPECT_GE(end_jobs_of_previous_run(ours / "process-jobs"), 1u);
    EXPECT_TRUE(eventually_gone({left}));
    EXPECT_FALSE(is_gone(theirs_running));
    ::kill(theirs_running, SIGKILL);
    for (auto pid : {left, theirs_running})
        ::waitpid(pid, nullptr, 0);
}

TEST(ProcessJob, EmptyJobTerminatesAndListsNothing)
{
    ProcessJob job;
    EXPECT_TRUE(terminate_process_job(job));
    EXPECT_TRUE(terminate_process_job(job));
    auto pids = list_process_job_pids(job);
    ASSERT_TRUE(pids);
    EXPECT_TRUE(pids->empty());
}

TEST(ProcessJob, AttachRefusesWhatItCannotOwn)
{
    ProcessJob job;
    auto zero = attach_process_job(job, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, ProcessJobError::Kind::invalid_input);
    EXPECT_EQ(zero.error().message, "invalid process id");

    pid_t member = start_shell("sleep 30", Leadership::none);
    auto not_leader = attach_process_job(job, static_cast<std::uint32_t>(member));
    ASSERT_FALSE(not_leader);
    EXPECT_EQ(not_leader.error().message, "child must lead its own process group");
    ::kill(member, SIGKILL);
    ::waitpid(member, nullptr, 0);

    auto gone = attach_process_job(job, static_cast<std::uint32_t>(member));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ProcessJobError::Kind::os);
}

TEST(ProcessJob, GrandchildrenDieWithTheGroup)
{
    auto [leader, children] = start_with_children("sleep 60 & echo $!; sleep 60 & echo $!; wait", Leadership::session,
                                                  2);
    ASSERT_EQ(children.size(), 2u);

    ProcessJob job;
    ASSERT_TRUE(attach_process_job(job, static_cast<std::uint32_t>(leader)));
    auto members = list_process_job_pids(job);
    ASSERT_TRUE(members);
    for (auto pid : {leader, children[0], children[1]})
        EXPECT_NE(std::find(members->begin(), members->end(), static_cast<std::uint32_t>(pid)), members->end());

    ASSERT_TRUE(terminate_process_job(job));
    ::waitpid(leader, nullptr, 0);
    EXPECT_TRUE(eventually_gone(children));
    auto after = list_process_job_pids(job);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    EXPECT_TRUE(terminate_process_job(job)) << "a second termination does nothing";
}

TEST(ProcessJob, SweepsTheGroupAfterItsLeaderIsGone)
{
    auto [leader, children] = start_with_children("sleep 60 & echo $!", Leadership::group, 1);
    ASSERT_EQ(children.size(), 1u);
    ProcessJob job;
    ASSERT_TRUE(attach_process_job(job, static_cast<std::uint32_t>(leader)));
    ::waitpid(leader, nullptr, 0);
    ASSERT_TRUE(is_gone(leader));
    ASSERT_FALSE(is_gone(children[0]));

    ASSERT_TRUE(terminate_process_job(job));
    EXPECT_TRUE(eventually_gone(children));
}

TEST(ProcessJob, OwnGroupDescendantsDieOnlyUnderASessionLeader)
{
    // The background process moves to a group of its own in the same
    // session (perl is part of every Debian system).
    const std::string script = "perl -e 'setpgrp(0, 0); exec qw(sleep 60)' & echo $!; wait";
    for (auto leadership : {Leadership::session, Leadership::group}) {
        auto [leader, children] = start_with_children(script, leadership, 1);
        ASSERT_EQ(children.size(), 1u);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (::getpgid(children[0]) == leader && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_NE(::getpgid(children[0]), leader);
        ProcessJob job;
        ASSERT_TRUE(attach_process_job(job, static_cast<std::uint32_t>(leader)));
        ASSERT_TRUE(terminate_process_job(job));
        ::waitpid(leader, nullptr, 0);
        if (leadership == Leadership::session) {
            EXPECT_TRUE(eventually_gone(children));
        } else {
            EXPECT_FALSE(is_gone(children[0])) << "outside the group and no session leader";
            ::kill(children[0], SIGKILL);
        }
    }
}

TEST(ProcessJob, MarkedProcessesThatLeftTheSessionDieWithTheJob)
{
    // One child leaves with setsid, one is orphaned by a double fork; both
    // keep the mark. Ended by the job, and by a later start from the ledger.
    const std::string script = "setsid sh -c 'echo $$; exec sleep 60' </dev/null & "
                               "sh -c 'setsid sh -c \"echo \\$\\$; exec sleep 60\" </dev/null & exit 0'; wait";
    testing::TempDir temp;
    for (bool crashed : {false, true}) {
        SCOPED_TRACE(crashed ? "ended at the next start" : "ended with the job");
        const auto ledger = temp / (crashed ? "crashed" : "running");
        keep_process_job_ledger(ledger);
        auto mark = new_process_job_mark();
        ASSERT_TRUE(mark);
        auto [leader, children] = start_with_children(script, Leadership::session, 2, *mark);
        ASSERT_EQ(children.size(), 2u);
        for (auto child : children) {
            auto deadline = std::chrono::steady_clock::now() + 20s;
            while (::getsid(child) != child && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            ASSERT_EQ(::getsid(child), child);
        }
        auto job = std::make_unique<ProcessJob>();
        ASSERT_TRUE(attach_process_job(*job, static_cast<std::uint32_t>(leader), *mark));
        if (crashed) {
            abandon(std::move(job));
            auto left = temp / "left";
            std::filesystem::copy_file(ledger, left);
            keep_process_job_ledger(temp / "after");
            EXPECT_EQ(end_jobs_of_previous_run(left), 1u);
        } else {
            ASSERT_TRUE(terminate_process_job(*job));
        }
        ::waitpid(leader, nullptr, 0);
        EXPECT_TRUE(eventually_gone(children));
    }
}

TEST(ProcessJob, ACgroupHoldsAProcessThatClearedItsEnvironmentAndLeftTheSession)
{
    if (!job_cgroups_available())
        GTEST_SKIP() << "no cgroup can be made here; the environment mark is the only containment";
    // The child waits for its job to be attached before it starts anything.
    testing::TempDir temp;
    const auto go = temp / "go";
    const std::string script = "while [ ! -e '" + go.string() +
                               "' ]; do sleep 0.01; done; setsid env -i /bin/sh -c 'echo $$; exec sleep 60' "
                               "</dev/null & wait";
    auto mark = new_process_job_mark();
    ASSERT_TRUE(mark);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t leader = start_shell(script, Leadership::session, fds[1], *mark);
    ::close(fds[1]);
    ProcessJob job;
    ASSERT_TRUE(attach_process_job(job, static_cast<std::uint32_t>(leader), *mark));
    testing::write_file(go, "");
    auto children = read_pids(fds[0], 1);
    ::close(fds[0]);
    ASSERT_EQ(children.size(), 1u);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::getsid(children[0]) != children[0] && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::getsid(children[0]), children[0]);
    ASSERT_TRUE(terminate_process_job(job));
    ::waitpid(leader, nullptr, 0);
    EXPECT_TRUE(eventually_gone(children));
}

TEST(ProcessJob, OversizedGroupIsAnErrorAfterTheGroupSignal)
{
    auto [leader, none] = start_with_children("i=0; while [ $i -lt 513 ]; do sleep 60 & i=$((i+1)); done; echo 0; wait",
                                              Leadership::group, 1);
    ProcessJob job;
    ASSERT_TRUE(attach_process_job(job, static_cast<std::uint32_t>(leader)));
    auto listed = list_process_job_pids(job);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "macOS process group exceeded its bound");
    auto terminated = terminate_process_job(job);
    ::waitpid(leader, nullptr, 0);
    // The group signal went out first; the sweep may or may not have found
    // the dying members still there.
    if (!terminated) {
        EXPECT_EQ(terminated.error().message, "macOS process group exceeded its bound");
    }
    EXPECT_TRUE(is_gone(leader));
}

}  // namespace
}  // namespace qm
