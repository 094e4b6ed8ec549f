#pragma once
// ProcessJob: kills a child together with every process it started, and
// never signals an unrelated process that reuses a pid.
//
// The spawner starts the child as the leader of its own process group (or
// session) and attaches the job at once. The job owns no process handle and
// reaps nothing; waiting for the child stays with the spawner.

#include "common/guarded.h"
#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct ProcessJobError {
    enum class Kind { invalid_input, other, os };
    Kind kind = Kind::other;
    // errno for Kind::os.
    int os_error = 0;
    std::string message;
};

class ProcessJob {
public:
    ProcessJob() = default;
    // Terminates first; an error of that termination is ignored.
    ~ProcessJob();
    ProcessJob(const ProcessJob&) = delete;
    ProcessJob& operator=(const ProcessJob&) = delete;

    struct Leader {
        std::uint32_t pid = 0;
        std::uint64_t start_seconds = 0;
        std::uint64_t start_microseconds = 0;
        bool session_leader = false;
        // The value of PROCESS_JOB_MARK in the child's environment, when it
        // was given one: every process that inherits it belongs to the job,
        // also one that left the group (setsid, a double fork). Where a
        // cgroup can be made, the child is moved into one of that name
        // (process/job_cgroup.h), which holds even a process that clears its
        // environment.
        std::string mark;
        // A folder of the job's own (an absolute path), removed when the job
        // is ended, also by a later start after a crash; empty: none.
        std::string owned_folder;
    };

private:
    friend Result<void, ProcessJobError> prepare_process_job(ProcessJob&, std::string, std::string);
    friend Result<void, ProcessJobError> attach_process_job(ProcessJob&, std::uint32_t, std::string, std::string);
    friend Result<void, ProcessJobError> terminate_process_job(ProcessJob&);
    friend Result<std::vector<std::uint32_t>, ProcessJobError> list_process_job_pids(ProcessJob&);

    // Empty: nothing bound, or terminated already. A leader with pid 0: a
    // job prepared whose process is not attached yet.
    Guarded<std::optional<Leader>> state_;
};

// The environment variable that marks a job's processes, and a fresh value
// for it (none without randomness): 32 hexadecimal digits, the first 16 the
// tag of the data directory whose job ledger is kept (process/job_ledger.h),
// when one is.
inline constexpr std::string_view PROCESS_JOB_MARK = "QUILLMARROW_PROCESS_JOB";
std::optional<std::string> new_process_job_mark();

// Records, before the child is spawned, what a crash before its attach
// would leave: every process that will carry `mark` (not empty) and the
// folder `owned_folder` (when given, absolute), which the caller makes only
// after this. Ending the job, or the next start after a crash, ends those
// processes and removes that folder.
Result<void, ProcessJobError> prepare_process_job(ProcessJob& job, std::string mark, std::string owned_folder = {});

// Binds the just-spawned child `pid`, started with `mark` (when not empty) as
// the value of PROCESS_JOB_MARK; a second call replaces the identity. The
// job owns `owned_folder` when one is given (an absolute path to a folder of
// this user): whatever the child keeps there (a cookie, a socket) goes with
// it.
Result<void, ProcessJobError> attach_process_job(ProcessJob& job, std::uint32_t pid, std::string mark = {},
                                                 std::string owned_folder = {});

// SIGKILL to the group, then to each remaining member and to every process
// that carries the job's mark, and the job's folder removed; the job becomes
// empty.
// Again, or on a job that never had a process: success, nothing sent.
Result<void, ProcessJobError> terminate_process_job(ProcessJob& job);

// Ends what is left of jobs that an earlier run of the application led: for
// each, the group (and with a session leader, the session) of its leader,
// unless that pid now belongs to another process, and every process carrying
// its mark. Members that started before their leader are never signalled.
// The jobs' folders are removed in any case, once every job's processes are
// ended: a job's processes may use another job's folder (a display's bus
// listens in the display's). How many jobs had a process left to end.
std::size_t end_leftover_process_jobs(const std::vector<ProcessJob::Leader>& leaders);

// Ends every process whose mark begins with `prefix` (not empty), and every
// job cgroup so named; how many processes were ended.
std::size_t end_processes_marked_with_prefix(std::string_view prefix);

// The ids of the job's processes right now (the leader included while it
// lives), in the system's order; empty for an empty job or a replaced leader.
Result<std::vector<std::uint32_t>, ProcessJobError> list_process_job_pids(ProcessJob& job);

}  // namespace qm
