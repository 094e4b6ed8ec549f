#pragma once
// Repairing the rows of work that was in flight when the application last
// stopped.

#include "common/result.h"
#include "storage/storage_error.h"

#include <string>

namespace qm {

class Database;

// In one transaction under the store lock: in-flight agent runs fail, running
// verifications and checks are cancelled, queued and running tasks are
// re-derived from their runs (a task left with no run at all fails), in-flight
// team runs fail, and unarchived running threads stop. `now` is the start time
// bound wherever a timestamp is written.
Result<void, StorageError> recover_interrupted_work(Database& database, const std::string& now);

}  // namespace qm
