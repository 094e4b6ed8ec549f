#pragma once
// The task lifecycle batch as the JSON array text the desktop snapshot sends,
// written straight into one buffer. Each run's text is kept on the
// connection and reused until a write touches one of the run's rows (the run
// itself, its output, its events, its verification or its checks): triggers
// on the connection count those writes per run, and a commit by any other
// connection drops every kept text.

#include "common/result.h"
#include "run_records/lifecycle_batch.h"
#include "storage/storage_error.h"

#include <string>
#include <vector>

namespace qm {

class Connection;

// The tasks as compact JSON text, byte for byte what to_json_text writes for
// their record form. The caller holds the store lock.
Result<std::string, StorageError> task_lifecycle_json(Connection& connection);

// The same text for loaded tasks, every run written afresh.
std::string task_lifecycle_json(const std::vector<AgentTask>& tasks);

// How many runs' texts the connection keeps (for tests and benchmarks).
std::size_t kept_run_texts(Connection& connection);

}  // namespace qm
