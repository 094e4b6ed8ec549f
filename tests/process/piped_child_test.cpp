// A long-lived child with its three pipes, and the end of its whole group.

#include "process/piped_child.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace qm {
namespace {

std::string read_some(int fd)
{
    char buffer[256];
    auto n = ::read(fd, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(PipedChild, TalksOverItsPipesAndEndsWithItsGroup)
{
    // The shell echoes a line, reports the pid of a child it leaves behind,
    // and waits.
    auto child = spawn_piped_child("/bin/sh", {"-c", "read line; echo \"got $line\"; sleep 300 & echo $! >&2; wait"},
                                   "/tmp");
    ASSERT_TRUE(child) << child.error().message;
    auto input = (*child)->take_stdin();
    auto output = (*child)->take_stdout();
    auto errors = (*child)->take_stderr();
    ASSERT_EQ(::write(input.get(), "hello\n", 6), 6);
    EXPECT_EQ(read_some(output.get()), "got hello\n");
    auto grandchild = std::stoi(read_some(errors.get()));
    EXPECT_FALSE((*child)->wait_exit(std::chrono::milliseconds(50)));

    (*child)->kill_and_reap();
    // The grandchild went with the group: gone, or a zombie waiting for
    // whoever reaps orphans here.
    auto dead = [&] {
        std::ifstream status("/proc/" + std::to_string(grandchild) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("State:"))
                return line.find('Z') != std::string::npos;
        return true;
    };
    bool gone = false;
    for (int attempt = 0; attempt < 200 && !(gone = dead()); ++attempt)
        ::usleep(10'000);
    EXPECT_TRUE(gone);
}

TEST(PipedChild, AProgramThatCannotStartIsAFailure)
{
    auto child = spawn_piped_child("/nonexistent/program", {}, "/tmp");
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, PipedChildFailure::Kind::spawn_failed);
}

}  // namespace
}  // namespace qm
