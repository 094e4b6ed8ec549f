/*
 * Checks which private folders and git paths a thread's agent is given, and which layouts are
 * refused. Most tests first build a real repository with a linked worktree by running git, so git
 * must be on the PATH. One group of checks derives the runtime folder from the data directory, ids
 * and worktree; the other follows the worktree's .git file to the repository's metadata. The
 * refusals start from a valid layout and then change it, so that the change accounts for the
 * result.
 */
#include "thread_runtimes/runtime_environment.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char* THREAD_ID = "0b7d2f4e-8f1a-4c3b-9d2e-1a2b3c4d5e6f";

// ASSERT_EQ needs a function that returns void, which a constructor is not, so ThreadWorktree runs
// its command through this one. A failure is recorded but leaves just this function; the test goes
// on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

mode_t mode_of(const fs::path& path)
{
    // lstat does not follow links, so a link in place of a folder would show its own mode. The
    // mask drops the file type: a folder with mode 040700 compares as 0700.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// A repository with a worktree at <data>/worktrees/ws-1/<thread>/<agent> on
// the branch quillmarrow/thread/abc.
struct ThreadWorktree {
    // The paths below are built from one another in this order, beginning with temp, so the
    // declarations cannot be rearranged freely.
    testing::TempDir temp;
    fs::path data = temp / "data";
    fs::path repo = temp / "repo";
    fs::path worktree = data / "worktrees" / "ws-1" / THREAD_ID / "codex";

    ThreadWorktree()
    {
        fs::create_directories(data);
        fs::create_directories(worktree.parent_path());
        // The empty commit gives the new branch something to start from, and the identity on the
        // command line makes it independent of the user's git settings. Only the worktree's parent
        // exists beforehand; git creates the worktree itself.
        run("git init -q -b main " + repo.string() + " && git -C " + repo.string() +
            " -c user.name=t -c user.email=t@t commit -q --allow-empty -m init && git -C " + repo.string() +
            " worktree add -q -b quillmarrow/thread/abc " + worktree.string());
    }
};

TEST(PrepareThreadRuntimeEnvironment, MakesPrivateFoldersAndTheirVariables)
{
    ThreadWorktree t;
    auto env = prepare_thread_runtime_environment(t.data, "ws-1", THREAD_ID, "codex", t.worktree);
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->runtime_directory, fs::canonical(t.worktree.parent_path()) / "runtime");
    EXPECT_EQ(mode_of(env->runtime_directory), 0700u);
    EXPECT_EQ(mode_of(env->runtime_directory / "tmp"), 0700u);
    // Size, first and last entry are checked by position, so adding or reordering variables means
    // changing these lines.
    ASSERT_EQ(env->environment.size(), 14u);
    EXPECT_EQ(env->environment[0].first, "TEMP");
    EXPECT_EQ(env->environment[0].second, (env->runtime_directory / "tmp").string());
    EXPECT_EQ(env->environment[13].first, "pnpm_config_cache_dir");
    // A second runtime of the same thread keeps what the folders hold.
    testing::write_file(env->runtime_directory / "npm-cache" / "kept", "x");
    ASSERT_TRUE(prepare_thread_runtime_environment(t.data, "ws-1", THREAD_ID, "codex", t.worktree));
    EXPECT_TRUE(fs::exists(env->runtime_directory / "npm-cache" / "kept"));
}

TEST(PrepareThreadRuntimeEnvironment, RefusesLinksAndForeignWorktrees)
{
    ThreadWorktree t;
    fs::create_directories(t.temp / "elsewhere");
    // The link takes the place of the runtime folder. The call must fail and leave the link's
    // target empty, which shows that nothing was created through it.
    fs::create_directory_symlink(t.temp / "elsewhere", t.worktree.parent_path() / "runtime");
    EXPECT_FALSE(prepare_thread_runtime_environment(t.data, "ws-1", THREAD_ID, "codex", t.worktree));
    EXPECT_TRUE(fs::is_empty(t.temp / "elsewhere"));
    // Without this the calls below would fail because of the link. Each of them changes one
    // argument: the workspace, the agent, the thread id and the worktree.
    fs::remove(t.worktree.parent_path() / "runtime");

    EXPECT_FALSE(prepare_thread_runtime_environment(t.data, "ws-2", THREAD_ID, "codex", t.worktree));
    EXPECT_FALSE(prepare_thread_runtime_environment(t.data, "ws-1", THREAD_ID, "claude", t.worktree));
    EXPECT_FALSE(prepare_thread_runtime_environment(t.data, "ws-1", "not-a-uuid", "codex", t.worktree));
    EXPECT_FALSE(prepare_thread_runtime_environment(t.data, "ws-1", THREAD_ID, "codex", t.repo));
}

TEST(CheckThreadGitMetadata, GivesTheFourWriteRootsOfTheThreadBranch)
{
    ThreadWorktree t;
    auto roots = check_thread_git_metadata("quillmarrow/thread/abc", t.worktree);
    ASSERT_TRUE(roots) << roots.error();
    auto common = fs::canonical(t.repo / ".git");
    ASSERT_EQ(roots->size(), 4u);
    // The order is fixed: the worktree's own metadata, the objects, then the folders that hold the
    // branch's ref and its log. Branch quillmarrow/thread/abc yields the folder
    // quillmarrow/thread, not the file abc.
    EXPECT_EQ((*roots)[0].parent_path(), common / "worktrees");
    EXPECT_EQ((*roots)[1], common / "objects");
    EXPECT_EQ((*roots)[2], common / "refs" / "heads" / "quillmarrow" / "thread");
    EXPECT_EQ((*roots)[3], common / "logs" / "refs" / "heads" / "quillmarrow" / "thread");
}

TEST(CheckThreadGitMetadata, RefusesBadBranchesAndForeignMetadata)
{
    ThreadWorktree t;
    // The names fail in different ways: another branch than the one checked out, a dot, an empty
    // part, a foreign prefix and a length of 241 characters.
    for (const std::string& branch :
         std::vector<std::string>{"quillmarrow/thread/other", "quillmarrow/th.read/abc", "quillmarrow//abc",
                                  "other/thread/abc", "quillmarrow/" + std::string(229, 'a')})
        EXPECT_FALSE(check_thread_git_metadata(branch, t.worktree)) << branch;

    // A .git file pointing outside the repository's worktrees folder.
    fs::create_directories(t.temp / "fake-gitdir");
    testing::write_file(t.temp / "fake-gitdir" / "commondir", (t.repo / ".git").string());
    testing::write_file(t.temp / "fake-gitdir" / "HEAD", "ref: refs/heads/quillmarrow/thread/abc\n");
    testing::write_file(t.worktree / ".git", "gitdir: " + (t.temp / "fake-gitdir").string() + "\n");
    EXPECT_FALSE(check_thread_git_metadata("quillmarrow/thread/abc", t.worktree));
}

TEST(CheckThreadGitMetadata, AFifoInPlaceOfTheGitFileIsRefusedWithoutWaiting)
{
    ThreadWorktree t;
    fs::remove(t.worktree / ".git");
    ASSERT_EQ(::mkfifo((t.worktree / ".git").c_str(), 0600), 0);
    // Nobody ever writes to the FIFO: a reader that waits on it never returns,
    // so the check runs aside and the test gives up on it after a deadline.
    auto checked = std::async(std::launch::async,
                              [&] { return check_thread_git_metadata("quillmarrow/thread/abc", t.worktree); });
    // The future from std::async waits for its task when destroyed, so returning from the test
    // would hang as well. _Exit ends the process without that wait; it flushes no buffers, hence
    // the fflush before it.
    if (checked.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the check waits on the FIFO";
        std::fflush(stdout);
        std::_Exit(1);
    }
    EXPECT_FALSE(checked.get());
}

TEST(IsDirectlyExecutable, RefusesScriptsAndPlainFiles)
{
    testing::TempDir temp;
    struct Case {
        std::string name;
        fs::perms perms;
        bool expected;
    };
    for (const auto& c :
         {Case{"agent", fs::perms::owner_all, true}, Case{"agent.SH", fs::perms::owner_all, false},
          Case{"agent.js", fs::perms::owner_all, false}, Case{"agent.bin", fs::perms::owner_read, false}}) {
        // The files have the same content, so name and permissions decide. "agent" passes although
        // it begins with a script line, "agent.SH" fails whatever the case of its ending, and
        // "agent.bin" lacks the execute permission.
        testing::write_file(temp / c.name, "#!/bin/sh\n");
        fs::permissions(temp / c.name, c.perms);
        EXPECT_EQ(is_directly_executable(temp / c.name), c.expected) << c.name;
    }
    // Folders usually carry execute bits too, so permissions alone would not rule this one out.
    EXPECT_FALSE(is_directly_executable(temp.path()));
}

}  // namespace
}  // namespace qm
