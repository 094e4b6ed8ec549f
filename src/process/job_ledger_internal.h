#pragma once
// Between process jobs and their ledger: what attaching and ending a job
// records.

#include "process/job.h"

#include <cstdint>

namespace qm::detail {

void record_job_leader(const ProcessJob::Leader& leader);
void forget_job_leader(std::uint32_t pid);

}  // namespace qm::detail
