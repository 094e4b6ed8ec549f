#include "common/pipe_write.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

// A program that has exited closes its input; writing to it must fail
// rather than raise SIGPIPE in the application. The signal is blocked on
// this thread for the write and a pending one is consumed before unblocking.
bool write_without_sigpipe(int fd, std::string_view text)
{
    int error = 0;
    return write_without_sigpipe(fd, text, error);
}

bool write_without_sigpipe(int fd, std::string_view text, int& error)
{
    error = 0;
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    bool broken = false;
    bool written_all = true;
    while (!text.empty()) {
        auto written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = written < 0 ? errno : EIO;
            broken = error == EPIPE;
            written_all = false;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    if (broken && !already_pending) {
        timespec now{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written_all;
}

void block_sigpipe_on_this_thread()
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

}  // namespace qm
