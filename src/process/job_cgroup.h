#pragma once
// A cgroup v2 folder per process job, where one can be made: under the
// application's own cgroup in the unified hierarchy, when that part of the
// hierarchy is ours to write (a subtree delegated to the user, or a process
// with the rights to it). A process in a job's cgroup stays there whatever it
// does (setsid, double forks, a cleared environment), so ending the cgroup
// ends all of it. Where no cgroup can be made, every call here does nothing
// and the job's environment mark is the only containment.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qm {

// Whether job cgroups can be made here.
bool job_cgroups_available();

// Makes the cgroup named `mark` and moves `pid` into it; false when no cgroup
// can be made here.
bool move_into_job_cgroup(const std::string& mark, pid_t pid);

// Kills every process in the cgroup named `mark` and removes it; nothing when
// there is none. Whether anything was killed.
bool end_job_cgroup(const std::string& mark);

// Ends every job cgroup whose mark begins with `prefix`; how many had a
// process to kill.
std::size_t end_job_cgroups_with_prefix(std::string_view prefix);

}  // namespace qm
