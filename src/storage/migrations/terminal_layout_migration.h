#pragma once
// Bringing stored workspace tabs and pane layouts to their current shapes.

#include "common/result.h"
#include "storage/storage_error.h"

namespace qm {

class Connection;

// On every opening, inside the upgrade's transaction: turns legacy profile
// lists into one Terminals tab, drops the retired "tasks" tabs, settles the
// active tab, and gives a workspace a fresh single-pane layout whenever its
// stored layout does not fit its tabs. Unreadable stored JSON is repaired,
// never reported.
Result<void, StorageError> migrate_terminal_layouts(Connection& connection);

// Once per database (marker `terminal_grid_default_v1`): terminal tabs that
// show their terminals as tabs switch to the grid arrangement.
Result<void, StorageError> apply_terminal_grid_default(Connection& connection);

}  // namespace qm
