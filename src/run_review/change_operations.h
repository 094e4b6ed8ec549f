#pragma once
// Changes to a workspace recorded as operations before the workspace is
// touched: the apply of a run's changes and the undo of a thread's apply. An
// operation names the checkpoint taken just before the change; it is deleted
// once the change is recorded. One still present at start was cut off by the
// application's end, and start-up puts its workspace back to that checkpoint,
// so that the store and the workspace agree again.

#include "common/result.h"
#include "storage/storage_error.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qm {

class Database;

enum class ChangeKind { run_apply, thread_undo };

struct ChangeOperation {
    ChangeKind kind = ChangeKind::run_apply;
    // The run, or the thread apply operation being undone.
    std::string subject_id;
    std::string workspace_id;
    std::string checkpoint_id;
};

// Records the operation; its id.
Result<std::string, StorageError> begin_change_operation(Database& database, const ChangeOperation& operation);

// The change is recorded (or never happened): the operation goes.
Result<void, StorageError> end_change_operation(Database& database, std::string_view id);

struct ChangeSettling {
    // Whether the subject's own record says the change completed; then the
    // operation just goes and the workspace stays as it is.
    std::function<bool(const std::string& subject_id)> completed;
    // After the workspace was put back, for the subject's own record.
    std::function<void(const std::string& subject_id)> restored;
};

// At start: every operation of `kind` left behind is settled. A workspace
// that cannot be put back keeps its operation for the next start. How many
// were settled.
std::size_t settle_change_operations(Database& database, ChangeKind kind, const ChangeSettling& settling);

}  // namespace qm
