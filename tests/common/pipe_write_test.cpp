/*
 * Checks that writing to a pipe whose reader has gone returns failure and leaves no SIGPIPE
 * behind.
 */
#include "common/pipe_write.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

namespace qm {
namespace {

TEST(PipeWrite, AClosedReaderFailsTheWriteWithoutASignal)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(write_without_sigpipe(fds[1], "hello"));
    char buffer[8] = {};
    ASSERT_EQ(::read(fds[0], buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    ::close(fds[0]);
    // Without the blocking, SIGPIPE would end the test process here.
    EXPECT_FALSE(write_without_sigpipe(fds[1], "gone"));
    // A blocked signal stays pending and would strike once unblocked, so the write must also have
    // consumed it.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    ::close(fds[1]);
}

}  // namespace
}  // namespace qm
