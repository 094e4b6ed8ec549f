/*
 * Starts a program through posix_spawnp as the leader of a new session, with its own streams,
 * environment, directory and signal state. The setup is collected in file actions and attributes,
 * which take effect in the child before the program is executed. The caller gets the pid, or 0
 * with `error` set.
 */
#include "process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

namespace qm {

namespace {

// A negative `fd` stands for no descriptor. The stream then gets /dev/null instead of being left
// closed, where the program's next open could take its number.
void attach(posix_spawn_file_actions_t& actions, int fd, int target, int null_mode)
{
    if (fd >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, fd, target);
    else
        ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_mode, 0);
}

}  // namespace

pid_t spawn_session_leader(const SpawnRequest& request, std::error_code& error)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    // File actions run in the order they are added, so the streams are duplicated before
    // everything from 3 up is closed; the other way round their sources would be gone.
    attach(actions, request.input, 0, O_RDONLY);
    attach(actions, request.output, 1, O_WRONLY);
    attach(actions, request.error, 2, O_WRONLY);
    // Only the standard streams go to the child. Our own descriptors are
    // close-on-exec from birth; this also holds back one that a library
    // opened without the flag.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    auto directory = request.working_directory.string();
    if (!directory.empty())
        ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

    // Blocked and ignored signals are inherited across exec. The empty mask and the default
    // handling keep this process's choices, such as an ignored SIGPIPE, from reaching the child.
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    ::posix_spawnattr_setsigmask(&attributes, &no_signals);
    ::posix_spawnattr_setsigdefault(&attributes, &all_signals);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The arrays borrow the strings of `request`, which must stay unchanged until the spawn
    // returns. Both need a closing null pointer, and argv begins with the program itself.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& argument : request.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : request.environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno, so `rc` is what goes into
    // `error`.
    int rc = ::posix_spawnp(&pid, request.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        error = std::error_code(rc, std::system_category());
        return 0;
    }
    error.clear();
    return pid;
}

}  // namespace qm
