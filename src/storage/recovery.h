#pragma once
// Repairing the rows of work that was in flight when the application last
// stopped.

#include "common/result.h"
#include "storage/storage_error.h"

#include <string>

namespace qm {

class Database;

// In one transaction under the store lock: in-flight agent runs fail, each
// with a last event saying that the application stopped it, running
// verifications and checks are cancelled, in-flight team runs fail, and
// unarchived running threads stop. `now` is the start time bound wherever a
// timestamp is written. The tasks of the failed runs are derived from them
// afterwards, by the task status rule (`recover_interrupted_tasks`).
Result<void, StorageError> recover_interrupted_work(Database& database, const std::string& now);

}  // namespace qm
