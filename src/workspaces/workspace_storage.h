#pragma once
// Between the `workspaces` rows and `WorkspaceSummary`: which identifiers may
// be looked up, finding a visible workspace, decoding a row and saving a
// workspace back through the workspace store.

#include "common/command_error.h"
#include "common/result.h"
#include "storage/storage_error.h"
#include "workspaces/workspace.h"
#include "workspaces/workspace_listings.h"
#include "workspaces/workspace_store.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm {

class Connection;
class Database;

// 1 to 256 bytes with no "/", no "\" and no control character.
bool valid_identifier(std::string_view text);

// The row of a visible workspace: INVALID_ARGUMENT for an identifier that
// fails `valid_identifier` (the store is not touched), WORKSPACE_NOT_FOUND for
// a missing or hidden row, or the storage error's command error.
Result<StoredWorkspaceRow, CommandError> load_visible_workspace_record(Database& database, std::string_view id);
// The same on a connection whose lock the caller holds.
Result<StoredWorkspaceRow, CommandError> load_visible_workspace_record(Connection& connection, std::string_view id);

// The row as a WorkspaceSummary (STORAGE_DATA_INVALID when it does not read),
// with terminals of retired kinds dropped from every Terminal tab.
Result<WorkspaceSummary, CommandError> decode_workspace_summary(StoredWorkspaceRow row);

// `load_visible_workspace_record` then `decode_workspace_summary`.
Result<WorkspaceSummary, CommandError> load_workspace_summary(Database& database, std::string_view id);

// Stores the workspace as visible and opened now.
Result<void, CommandError> save_workspace_summary(Database& database, const WorkspaceSummary& summary);
// The same within the caller's hold of the store (and its transaction).
Result<void, StorageError> save_workspace_summary(Connection& connection, const WorkspaceSummary& summary);

}  // namespace qm
