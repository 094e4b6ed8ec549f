/*
 * Starts the opener as a detached child process and polls for its exit status until a deadline. A
 * child that ends in time decides the result; one that is still running counts as success and its
 * pid goes on a guarded list. Each later open, and the destructor, goes through that list and
 * collects the children that have ended since.
 */
#include "platform/desktop/system_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace qm::desktop {

namespace {

PlatformError error_from(const char* step, int code)
{
    return PlatformError{std::string(step) + ": " + std::strerror(code)};
}

// Spawn attributes and file actions that are destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup()
    {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

SystemOpener::SystemOpener() : SystemOpener(Options{}) {}

SystemOpener::SystemOpener(Options options) : options_(std::move(options)) {}

SystemOpener::~SystemOpener()
{
    // The lingering openers belong to the desktop now; only their exit
    // status is collected, without waiting.
    reap_finished();
}

void SystemOpener::reap_finished()
{
    auto lingering = lingering_.lock();
    // With WNOHANG, 0 means still running, so that pid stays. A collected child returns its pid
    // and an unknown one returns -1; both leave the list, as there is nothing more to wait for.
    std::erase_if(*lingering, [](pid_t pid) {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) != 0;
    });
}

PlatformResult SystemOpener::open(const std::string& target)
{
    reap_finished();

    SpawnSetup setup;
    // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
    // handling for every signal instead of inheriting this process's settings.
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setflags(&setup.attributes, flags);
    posix_spawnattr_setsigmask(&setup.attributes, &empty);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Nothing of ours but the null streams goes to the opener and the
    // program it starts.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    std::vector<char*> argv{const_cast<char*>(options_.program.c_str()), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself and does not report through errno, hence the
    // value passed to error_from.
    int spawned = ::posix_spawnp(&pid, options_.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                 environ);
    if (spawned != 0)
        return unexpected(error_from("starting the opener", spawned));

    auto deadline = std::chrono::steady_clock::now() + options_.verdict_wait;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        int status = 0;
        // Polled before the deadline is checked, so even a wait of zero looks at the child once,
        // and a child that ends during the last pause still gives its real verdict.
        pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return {};
            return unexpected(PlatformError{"the opener reported failure"});
        }
        if (waited < 0 && errno != EINTR)
            return unexpected(error_from("waiting for the opener", errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            // From here the pid belongs to the list; without this entry nothing would collect the
            // child's status when it ends.
            lingering_.lock()->push_back(pid);
            return {};
        }
        std::this_thread::sleep_for(pause);
        // Pauses grow 5, 10, 20, 40, 80, then stay at 100 ms: a quick opener is noticed soon and a
        // slow one costs few wake-ups.
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

}  // namespace qm::desktop
