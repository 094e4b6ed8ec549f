/*
 * Keeps a journal of workspace changes in progress and settles what an interrupted one left
 * behind. A caller begins an operation after taking its checkpoint and before touching the
 * workspace, then ends it by the returned id, which deletes the row. settle_change_operations goes
 * through the rows of one kind, and for each asks the caller whether the change completed,
 * restores the checkpoint if not, and only then deletes the row.
 */
#include "run_review/change_operations.h"

#include "common/time.h"
#include "common/uuid.h"
#include "run_review/apply_checkpoint.h"
#include "storage/database.h"
#include "workspaces/workspace_storage.h"

#include "common/log.h"

#include <optional>
#include <vector>

namespace qm {

namespace {

// This text is stored in the `kind` column and matched again by list_operations, so changing it
// would leave existing rows unfound.
std::string_view kind_text(ChangeKind kind) { return kind == ChangeKind::run_apply ? "run-apply" : "thread-undo"; }

struct StoredOperation {
    std::string id;
    ChangeOperation operation;
};

// Collects all rows into a vector, so the lock is released on return. The settling loop depends on
// that, since it calls functions that take the lock themselves and deletes from the same table.
// Oldest operations come first.
Result<std::vector<StoredOperation>, StorageError> list_operations(Database& database, ChangeKind kind)
{
    auto storage = TRY(lock_storage(database));
    auto select = TRY(storage->prepare("SELECT id, subject_id, workspace_id, checkpoint_id FROM "
                                       "workspace_change_operations WHERE kind = ? ORDER BY created_at"));
    select.bind(1, kind_text(kind));
    std::vector<StoredOperation> found;
    while (TRY(select.step())) {
        StoredOperation stored;
        stored.id = TRY(select.text(0));
        stored.operation.kind = kind;
        stored.operation.subject_id = TRY(select.text(1));
        stored.operation.workspace_id = TRY(select.text(2));
        stored.operation.checkpoint_id = TRY(select.text(3));
        found.push_back(std::move(stored));
    }
    return found;
}

// The workspace's folder as a checkpoint takes it.
std::optional<GitWorkspace> workspace_of(Database& database, const std::string& workspace_id)
{
    auto row = load_workspace_row(database, workspace_id);
    // The load has two layers: the outer one fails on an error, the inner one is empty when no
    // such row exists.
    if (!row || !*row)
        return std::nullopt;
    auto summary = decode_workspace_summary(std::move(**row));
    if (!summary)
        return std::nullopt;
    return GitWorkspace{summary->id,
                        summary->path,
                        summary->branch,
                        summary->head_commit,
                        summary->dirty_files,
                        summary->is_git_repository,
                        summary->repository_path};
}

}  // namespace

// The id is made before the lock is taken, and a failure to make one is reported as a validation
// error with nothing written. The caller must keep the returned id, as end_change_operation finds
// the row by it.
Result<std::string, StorageError> begin_change_operation(Database& database, const ChangeOperation& operation)
{
    auto id = new_uuid_v4();
    if (!id)
        return tl::unexpected(StorageError::validation());
    auto storage = TRY(lock_storage(database));
    auto insert = TRY(storage->prepare_cached(
        "INSERT INTO workspace_change_operations (id, kind, subject_id, workspace_id, checkpoint_id, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)"));
    insert.bind(1, id->hyphenated())
        .bind(2, kind_text(operation.kind))
        .bind(3, operation.subject_id)
        .bind(4, operation.workspace_id)
        .bind(5, operation.checkpoint_id)
        .bind(6, now_rfc3339());
    TRY(insert.run());
    return id->hyphenated();
}

Result<void, StorageError> end_change_operation(Database& database, std::string_view id)
{
    auto storage = TRY(lock_storage(database));
    auto remove = TRY(storage->prepare_cached("DELETE FROM workspace_change_operations WHERE id = ?"));
    remove.bind(1, id);
    return remove.run();
}

// Works through the operations one by one, so a failure with one does not stop the rest. With
// three rows, one completed, one restored and one whose restore fails, the result is 2 and the
// third row stays.
std::size_t settle_change_operations(Database& database, ChangeKind kind, const ChangeSettling& settling)
{
    auto operations = list_operations(database, kind);
    if (!operations) {
        qm::log::errorf("interrupted workspace changes could not be listed: {}", operations.error().debug_string());
        return 0;
    }
    std::size_t settled = 0;
    for (const auto& [id, operation] : *operations) {
        // Without a `completed` callback every operation counts as cut off and its checkpoint is
        // restored.
        if (!settling.completed || !settling.completed(operation.subject_id)) {
            auto workspace = workspace_of(database, operation.workspace_id);
            if (!workspace) {
                // The workspace is gone: nothing is left to put back.
                qm::log::warnf("{} {}: its workspace is gone", kind_text(kind), operation.subject_id);
            } else if (auto restored = restore_apply_checkpoint(*workspace, operation.checkpoint_id, new_cancel_flag());
                       !restored) {
                qm::log::errorf("{} {}: the workspace {} could not be put back; the next start tries again",
                                kind_text(kind), operation.subject_id, workspace->path);
                // Skips both the callback and the delete, so the row and its checkpoint id are
                // still there for another attempt.
                continue;
            } else {
                qm::log::warnf("{} {}: cut off; the workspace {} was put back as it was before", kind_text(kind),
                               operation.subject_id, workspace->path);
            }
            // Also called when the workspace was gone. It runs before the row is deleted, so if
            // the application ends between the two, the next start settles the operation again;
            // the callback must therefore bear being called twice for one subject.
            if (settling.restored)
                settling.restored(operation.subject_id);
        }
        // An operation whose row could not be deleted is not counted, even if its workspace was
        // put back; the row is met again at the next settling.
        if (auto ended = end_change_operation(database, id); !ended) {
            qm::log::errorf("{} {}: the operation could not be closed: {}", kind_text(kind), operation.subject_id,
                            ended.error().debug_string());
            continue;
        }
        ++settled;
    }
    return settled;
}

}  // namespace qm
