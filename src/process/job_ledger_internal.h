#pragma once
// Between process jobs and their ledger: what attaching and ending a job
// records.

#include "process/job.h"

#include <cstdint>
#include <string>

namespace qm::detail {

// One entry for each job, by its address: a job prepared but not yet
// attached is recorded without a process id.
void record_job_leader(const ProcessJob* job, const ProcessJob::Leader& leader);
void forget_job_leader(const ProcessJob* job);

// The tag that begins every mark of this run's jobs: empty while no ledger
// is kept.
std::string job_mark_tag();

}  // namespace qm::detail
