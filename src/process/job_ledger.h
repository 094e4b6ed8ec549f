#pragma once
// A file naming the process groups that the running application's process
// jobs lead, so that a start after a crash (SIGKILL, power loss of the
// session) can end the groups the crashed run left behind. Each leader is
// recorded with its start time, so a process that later reuses its pid is
// never signalled.

#include <cstddef>
#include <filesystem>

namespace qm {

// From now on, every job attached or ended rewrites `file` (no file: nothing
// is recorded, the default for tests and side modes), and every new job's
// mark begins with the tag of `file`'s path, which names the data directory.
void keep_process_job_ledger(const std::filesystem::path& file);

// Ends what is still alive of the jobs that `file` names, and every process
// whose mark begins with the tag of `file`'s path (also a job whose record
// went with its terminal), then empties it; how many groups and such
// processes had something left to end.
std::size_t end_jobs_of_previous_run(const std::filesystem::path& file);

}  // namespace qm
