#pragma once
// The revision of the state the desktop snapshot shows: one counter row that
// triggers raise in the same transaction as every change to a table the
// snapshot reads, and that changes of what the snapshot shows from memory
// (terminals, the workspaces they keep running) raise right after they
// happen, so that a page holding two snapshots can tell which state is the
// newer one, whichever connection made the change.

#include "common/result.h"
#include "storage/storage_error.h"

#include <cstdint>

namespace qm {

class Connection;

// Creates the counter row and its triggers where missing; safe to repeat, and
// run after every upgrade that may rebuild a table (a rebuilt table loses its
// triggers).
Result<void, StorageError> ensure_snapshot_revision(Connection& connection);

// Sets the revision back to `revision`, for changes that no snapshot reader
// can have seen (the upgrades at start-up).
Result<void, StorageError> keep_snapshot_revision(Connection& connection, std::int64_t revision);

// Counts a change of state that the snapshot shows from memory. Called once
// the change is made and before anyone is told of it, so that a reading that
// begins at the raised revision sees the change.
Result<void, StorageError> raise_snapshot_revision(Connection& connection);

// The revision as the connection sees it now.
Result<std::int64_t, StorageError> read_snapshot_revision(Connection& connection);

}  // namespace qm
