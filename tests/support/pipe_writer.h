#pragma once
// A pipe for tests, and a writer that fills it from a thread of its own.

#include "common/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <thread>

namespace qm::testing {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// Writes `text` from a thread of its own, then closes the pipe; how many
// bytes went in before a write failed (the reader gone).
inline std::thread write_and_close(UniqueFd fd, std::string text, std::size_t* written = nullptr)
{
    return std::thread([fd = std::move(fd), text = std::move(text), written]() mutable {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        if (written)
            *written = done;
    });
}

}  // namespace qm::testing
