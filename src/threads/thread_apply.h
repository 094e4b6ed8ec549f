#pragma once
// Applying a thread's changes to its workspace between two checkpoints, and
// undoing one such application; the recovery at start of applications that
// the process did not live to finish.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/record.h"
#include "common/result.h"
#include "desktop_snapshot/written_snapshot_document.h"
#include "git/checkpoints.h"
#include "run_review/run_review.h"
#include "thread_store/thread_store.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class ThreadServices;

enum class ThreadConflictStrategy { abort, keep_workspace, use_thread };
BOOST_DESCRIBE_ENUM(ThreadConflictStrategy, abort, keep_workspace, use_thread)
template <>
struct EnumTraits<ThreadConflictStrategy> {
    static constexpr NameStyle style = NameStyle::kebab;
};

struct ApplyWorkspaceThreadRequest {
    std::optional<ThreadConflictStrategy> conflict_strategy;
    std::optional<std::vector<std::string>> changed_paths;
    std::string thread_id;
};
BOOST_DESCRIBE_STRUCT(ApplyWorkspaceThreadRequest, (), (conflict_strategy, changed_paths, thread_id))
template <>
struct RecordTraits<ApplyWorkspaceThreadRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

struct UndoWorkspaceThreadApplyRequest {
    std::string applied_checkpoint_id;
    std::optional<std::vector<std::string>> changed_paths;
    std::string pre_apply_checkpoint_id;
    std::string thread_id;
};
BOOST_DESCRIBE_STRUCT(UndoWorkspaceThreadApplyRequest, (),
                      (applied_checkpoint_id, changed_paths, pre_apply_checkpoint_id, thread_id))
template <>
struct RecordTraits<UndoWorkspaceThreadApplyRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// A path as the user or a review gives it, with "/" separators: 1 to 4,096
// bytes, no control character, not absolute, no drive letter, and no empty,
// "." or ".." piece. None when refused.
std::optional<std::string> normalize_thread_path(std::string_view path);

// None to apply everything, else the normalised selection in request order.
Result<std::optional<std::vector<std::string>>, CommandError> select_thread_apply_paths(
    const std::optional<std::vector<std::string>>& requested, const std::vector<RunReviewFile>& files);

// The RunReview of the thread's worktree against its base commit.
Result<RunReview, CommandError> review_workspace_thread(ThreadServices& services, std::string_view thread_id);

// What an apply answers: the checkpoint taken before it and the one after
// it (none when it stopped at conflicts), which together make its undo.
struct WorkspaceThreadApplyReply {
    std::optional<GitCheckpoint> applied_checkpoint;
    GitCheckpoint checkpoint;
    std::vector<std::string> conflicts;
    std::string outcome;
    WrittenSnapshotDocument snapshot;
    WorkspaceThread thread;
};
BOOST_DESCRIBE_STRUCT(WorkspaceThreadApplyReply, (),
                      (applied_checkpoint, checkpoint, conflicts, outcome, snapshot, thread))

struct WorkspaceThreadUndoReply {
    std::vector<std::string> conflicts;
    std::string outcome;
    WrittenSnapshotDocument snapshot;
    WorkspaceThread thread;
};
BOOST_DESCRIBE_STRUCT(WorkspaceThreadUndoReply, (), (conflicts, outcome, snapshot, thread))

Result<WorkspaceThreadApplyReply, CommandError> apply_workspace_thread(ThreadServices& services,
                                                                       const ApplyWorkspaceThreadRequest& request,
                                                                       DocumentForm form);

Result<WorkspaceThreadUndoReply, CommandError> undo_workspace_thread_apply(
    ThreadServices& services, const UndoWorkspaceThreadApplyRequest& request, DocumentForm form);

// At start: every application that was cut short is rolled back (the
// workspace and the thread's worktree as they were before it), and every
// undo that was cut short gives its record back to "applied". Failures are
// logged and retried at the next start. The number of records settled.
std::size_t recover_thread_apply_operations(ThreadServices& services);

}  // namespace qm
