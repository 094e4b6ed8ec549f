#pragma once
// The record of each application of a thread to its workspace: the two
// checkpoints around it and the exact paths it changed, which an undo must
// name and may only use. A record is written as "applying" before the
// workspace is touched, so that an application cut short (the process
// killed) is found at the next start and the workspace put back as it was.
//
//   applying → applied → undoing → undone
//   applying → interrupted (rolled back); undoing → applied (undo failed)

#include "common/result.h"
#include "storage/storage_error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

inline constexpr const char* APPLY_OPERATION_APPLYING = "applying";
inline constexpr const char* APPLY_OPERATION_APPLIED = "applied";
inline constexpr const char* APPLY_OPERATION_UNDOING = "undoing";
inline constexpr const char* APPLY_OPERATION_UNDONE = "undone";
inline constexpr const char* APPLY_OPERATION_INTERRUPTED = "interrupted";

struct WorkspaceThreadApplyOperation {
    std::string id;
    std::string thread_id;
    std::string workspace_id;
    std::string pre_apply_checkpoint_id;
    // Empty while the application is under way.
    std::string applied_checkpoint_id;
    std::vector<std::string> changed_paths;
    std::string status;
    std::string created_at;
    std::optional<std::string> undone_at;
};

// Inserts a record in status "applying" (no applied checkpoint yet) or
// "applied"; every id must read as a UUID, at most 4,096 non-empty paths.
// Anything else is Validation and nothing is written.
Result<void, StorageError> insert_thread_apply_operation(Database& database,
                                                         const WorkspaceThreadApplyOperation& operation);

Result<std::optional<WorkspaceThreadApplyOperation>, StorageError> load_thread_apply_operation(
    Database& database, std::string_view thread_id, std::string_view pre_apply_checkpoint_id,
    std::string_view applied_checkpoint_id);

Result<std::optional<WorkspaceThreadApplyOperation>, StorageError> load_thread_apply_operation_by_id(
    Database& database, std::string_view id);

// The records of applications that never finished, oldest first.
Result<std::vector<WorkspaceThreadApplyOperation>, StorageError> list_unfinished_thread_apply_operations(
    Database& database);

// Each move runs only from its expected status and says whether a row changed.
Result<bool, StorageError> mark_apply_operation_undoing(Database& database, std::string_view id);
Result<bool, StorageError> restore_apply_operation_applied(Database& database, std::string_view id);
Result<bool, StorageError> mark_apply_operation_undone(Database& database, std::string_view id,
                                                       std::string_view undone_at);
Result<bool, StorageError> mark_apply_operation_interrupted(Database& database, std::string_view id);
// From "applying" to "applied" with its checkpoint and the paths it changed,
// in the caller's transaction.
Result<bool, StorageError> mark_apply_operation_applied(Connection& connection, std::string_view id,
                                                        std::string_view applied_checkpoint_id,
                                                        std::string_view changed_paths_json);

}  // namespace qm
