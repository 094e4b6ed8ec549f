/*
 * Runs a shell script that lists its open descriptors through three ways of starting a program and
 * expects the same answer from each: the standard streams and nothing else. Every runner returns
 * the listing as text, or a failure message that cannot match, so one comparison serves them all.
 */
#include "process/spawn.h"

#include "common/unique_fd.h"
#include "process/piped_child.h"
#include "process/process.h"
#include "support/leaked_descriptors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm {
namespace {

using testing::LIST_DESCRIPTORS;

std::string read_to_end(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    // A read interrupted by a signal is retried without appending; end of file or another error
    // ends the loop.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

std::string list_through_spawn_session_leader()
{
    int fds[2];
    // Close-on-exec keeps the test's own pipe ends out of the child's listing.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "no pipe";
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    SpawnRequest request;
    request.program = "sh";
    request.arguments = {"-c", LIST_DESCRIPTORS};
    for (char** entry = environ; *entry; ++entry)
        request.environment.emplace_back(*entry);
    request.output = write_end.get();
    std::error_code error;
    pid_t pid = spawn_session_leader(request, error);
    if (pid <= 0)
        return "spawn failed: " + error.message();
    // The parent's copy of the write end must go first, or the read below would never meet the end
    // of file.
    write_end.reset();
    auto text = read_to_end(read_end.get());
    ::waitpid(pid, nullptr, 0);
    return text;
}

std::string list_through_run_process()
{
    auto output = run_process("sh", {"-c", LIST_DESCRIPTORS}, process_request_new("/"), new_cancel_flag());
    return output ? output->stdout_text : "run failed: " + output.error().message;
}

std::string list_through_piped_child()
{
    auto child = spawn_piped_child("/bin/sh", {"-c", LIST_DESCRIPTORS}, "/");
    if (!child)
        return "spawn failed: " + child.error().message;
    auto output = (*child)->take_stdout();
    auto text = read_to_end(output.get());
    (*child)->kill_and_reap();
    return text;
}

TEST(Spawn, AChildGetsNoDescriptorButItsStandardStreams)
{
    // This has to live before the first child starts and until the last has ended.
    testing::LeakedDescriptors leaked;
    struct Case {
        const char* runner;
        std::function<std::string()> list;
    };
    const Case cases[] = {
        {"spawn_session_leader", list_through_spawn_session_leader},
        {"run_process", list_through_run_process},
        {"spawn_piped_child", list_through_piped_child},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.list(), testing::ONLY_STANDARD_STREAMS) << c.runner;
}

}  // namespace
}  // namespace qm
