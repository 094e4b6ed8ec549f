#pragma once
// Giving every workspace of a database older than projects a project of its
// own, and the workspace look-ups that the upgrade shares with it.

#include "common/result.h"
#include "storage/storage_error.h"

#include <optional>
#include <string>

namespace qm {

class Connection;

// Runs only in the opening that has just added `workspaces.project_id`,
// inside the upgrade's transaction: each workspace without a project is
// linked to the project on its folder, made from the workspace when missing.
Result<void, StorageError> migrate_workspaces_to_projects(Connection& connection);

// Whether the `workspaces` table holds at least one row.
Result<bool, StorageError> any_workspace_exists(Connection& connection);

// The id of the most recently inserted workspace row, none for an empty table.
Result<std::optional<std::string>, StorageError> latest_workspace_id(Connection& connection);

}  // namespace qm
