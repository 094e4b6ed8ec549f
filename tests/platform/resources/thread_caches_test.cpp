/*
 * Checks the restart that turns glibc's per-thread malloc caches off through GLIBC_TUNABLES. The
 * first start adds the setting, keeps the earlier value as a mark in a second variable and runs
 * the program again. The second start finds the mark, puts the tunables back and goes on without
 * another run. The tests take the text helpers first, then the whole round through a forked child,
 * then a run that fails.
 */
#include "platform/resources/process_resources.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace qm {
namespace {

using testing::TempDir;

TEST(ThreadCaches, TheCachesGoOffBesideWhatTheCallerTunedUnlessTheySizedThemThemselves)
{
    struct Case {
        const char* given;
        std::optional<std::string> expected;
    };
    // A tcache_count that the caller set wins, even as the second entry of the list, and the
    // result is then empty. Other settings are kept, with the new one joined on by a colon.
    const Case cases[] = {
        {nullptr, "glibc.malloc.tcache_count=0"},
        {"", "glibc.malloc.tcache_count=0"},
        {"glibc.malloc.arena_max=4", "glibc.malloc.arena_max=4:glibc.malloc.tcache_count=0"},
        {"glibc.malloc.tcache_count=3", std::nullopt},
        {"glibc.malloc.check=3:glibc.malloc.tcache_count=7", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tunables_without_thread_caches(c.given), c.expected) << (c.given ? c.given : "(not set)");
}

TEST(ThreadCaches, TheMarkTellsAnUnsetValueFromAnEmptyOne)
{
    // Unset and empty are two different states to put back, so the mark has to keep them apart.
    EXPECT_EQ(tunables_from_mark(started_tunables_mark(nullptr)), std::nullopt);
    EXPECT_EQ(tunables_from_mark(started_tunables_mark("")), std::string());
    EXPECT_EQ(tunables_from_mark(started_tunables_mark("a=1:b=2")), std::string("a=1:b=2"));
}

std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The program run again sees the caches off and what to put back; the
// second start puts GLIBC_TUNABLES back as the first had it.
TEST(ThreadCaches, TheProgramRunsAgainWithTheCachesOffAndThenPutsTheTunablesBack)
{
    TempDir temp;
    const auto seen = (temp / "seen").string();
    const std::string script = "printf '%s|%s' \"$GLIBC_TUNABLES\" \"$" + std::string(STARTED_TUNABLES_VARIABLE) +
                               "\" > '" + seen + "'";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::unsetenv(STARTED_TUNABLES_VARIABLE);
        ::setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=3", 1);
        const char* const argv[] = {"sh", "-c", script.c_str(), nullptr};
        // A successful run replaces the calling process, which is why it happens in a child. Exit
        // code 99 shows that the call came back.
        run_again_without_thread_caches("/bin/sh", argv);
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream file(seen);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The mark is passed on just as the child printed it, so the test does not depend on its form.
    const auto mark = text.substr(text.find('|') + 1);
    EXPECT_EQ(text.substr(0, text.find('|')), "glibc.malloc.arena_max=3:glibc.malloc.tcache_count=0");

    // What the second start does with that environment.
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=3:glibc.malloc.tcache_count=0", 1);
    ::setenv(STARTED_TUNABLES_VARIABLE, mark.c_str(), 1);
    // With the mark set, the call has to return. Running /bin/false would replace the test process
    // and end it with a failure.
    const char* const never[] = {"false", nullptr};
    EXPECT_FALSE(run_again_without_thread_caches("/bin/false", never));
    EXPECT_EQ(environment("GLIBC_TUNABLES"), "glibc.malloc.arena_max=3");
    EXPECT_EQ(environment(STARTED_TUNABLES_VARIABLE), std::nullopt);
    ::unsetenv("GLIBC_TUNABLES");
}

TEST(ThreadCaches, AFailedRunAgainSaysWhyAndLeavesTheEnvironmentAsItWas)
{
    ::unsetenv("GLIBC_TUNABLES");
    ::unsetenv(STARTED_TUNABLES_VARIABLE);
    TempDir temp;
    const auto missing = (temp / "missing").string();
    const char* const argv[] = {"missing", nullptr};
    // Nothing exists at this path, so the run fails and the call returns. Neither variable may be
    // left set by the attempt.
    auto failed = run_again_without_thread_caches(missing.c_str(), argv);
    EXPECT_EQ(failed, std::errc::no_such_file_or_directory);
    EXPECT_EQ(environment("GLIBC_TUNABLES"), std::nullopt);
    EXPECT_EQ(environment(STARTED_TUNABLES_VARIABLE), std::nullopt);
}

}  // namespace
}  // namespace qm
