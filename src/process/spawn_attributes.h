#pragma once
// The spawn attributes every child of the process layer starts with.

#include <signal.h>
#include <spawn.h>

namespace qm {

// A new session, so the child leads its own process group and has no
// controlling terminal; default signal handling and an empty signal mask,
// whatever this process has set for itself.
inline void set_new_session_spawn_attributes(posix_spawnattr_t& attributes)
{
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    ::posix_spawnattr_setsigmask(&attributes, &no_signals);
    ::posix_spawnattr_setsigdefault(&attributes, &all_signals);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace qm
