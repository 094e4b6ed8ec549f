/*
 * Carries the changes of a thread's worktree into its workspace, undoes such an application, and
 * at start settles applications and undos that were cut off. Applying takes a checkpoint, stores a
 * record as "applying", changes the files, moves the thread to a new base commit, and only then
 * marks record and thread in one transaction. Undoing claims the record by turning it to
 * "undoing", takes a checkpoint of its own, and reverses the recorded paths only if the workspace
 * still holds them as applied. The record's status is the state that apply, undo and recovery
 * share: it tells recovery what to put back, so a status must be written before the file change it
 * covers.
 */
#include "threads/thread_apply.h"

#include "common/disk_full.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "git/checkpoints.h"
#include "git/git.h"
#include "git/git_status.h"
#include "git/worktree.h"
#include "run_review/apply_checkpoint.h"
#include "run_review/change_operations.h"
#include "run_review/worktree_transfer.h"
#include "storage/database.h"
#include "threads/thread_apply_operations.h"
#include "threads/thread_errors.h"
#include "threads/thread_events.h"
#include "threads/thread_records.h"
#include "threads/thread_services.h"
#include "threads/thread_worktrees.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <fstream>
#include <set>

namespace qm {

namespace fs = std::filesystem;

namespace {

// Gives the short id used in checkpoint names and commit messages. For a hyphenated UUID the first
// 8 characters are its first group, so "3f2a9c10-77b1-..." gives "3f2a9c10"; a shorter id is
// returned whole.
std::string short_id_prefix(std::string_view id) { return std::string(id.substr(0, 8)); }

// The fields are passed by position, so their order here must follow the order in GitWorkspace.
// Two neighbouring fields of the same type could be swapped without the compiler noticing.
GitWorkspace git_workspace_of(const WorkspaceSummary& summary)
{
    return GitWorkspace{summary.id,
                        summary.path,
                        summary.branch,
                        summary.head_commit,
                        summary.dirty_files,
                        summary.is_git_repository,
                        summary.repository_path};
}

// Stores a finished message in the thread's conversation and returns the stored event, which the
// callers later hand to emit_update. The event has the kind of an assistant message, but its role
// is set to "system".
Result<WorkspaceThreadEvent, CommandError> append_system_event(ThreadServices& services, const std::string& thread_id,
                                                               const char* title, const char* text,
                                                               boost::json::object payload)
{
    auto event = TRY(
        new_thread_event(thread_id, CanonicalEventKind::assistant_message).map_error(thread_command_error));
    event.role = "system";
    event.status = "completed";
    event.title = title;
    event.text = text;
    event.payload = std::move(payload);
    return append_workspace_thread_event(services.database(), event).map_error(thread_command_error);
}

boost::json::array json_paths(const std::vector<std::string>& paths)
{
    boost::json::array array;
    for (const auto& path : paths)
        array.emplace_back(path);
    return array;
}

// Reads the thread again after the database writes, so that the reply and the update carry the new
// base commit and applied time and not the copy loaded at the start. A thread that has gone in the
// meantime gives THREAD_NOT_FOUND.
Result<WorkspaceThread, CommandError> reload_thread(ThreadServices& services, const std::string& thread_id)
{
    auto thread = TRY(load_workspace_thread(services.database(), thread_id).map_error(thread_command_error));
    if (!thread)
        return tl::unexpected(THREAD_NOT_FOUND);
    return std::move(*thread);
}

// Puts the workspace back as the checkpoint before the application recorded
// it (files and index) and closes the record; on failure the record stays
// "applying" so that the next start tries again.
void roll_back_apply(ThreadServices& services, const GitWorkspace& workspace, const std::string& operation_id,
                     const std::string& pre_apply_checkpoint_id)
{
    // The restore gets a new cancel flag of its own, so it does not depend on the flag of the
    // apply that just failed.
    auto restored = restore_apply_checkpoint(workspace, pre_apply_checkpoint_id, new_cancel_flag());
    if (!restored) {
        qm::log::errorf("thread apply {}: the workspace {} could not be put back to checkpoint {}", operation_id,
                        workspace.path, pre_apply_checkpoint_id);
        return;
    }
    if (auto closed = mark_apply_operation_interrupted(services.database(), operation_id); !closed)
        qm::log::errorf("thread apply {}: the record could not be closed: {}", operation_id,
                        closed.error().debug_string());
}

// Checks the selection and copies nothing, whatever its name says; the copying is done by
// apply_worktree_changes afterwards. It asks git for the worktree's changes since the base commit,
// so a path that was in the review but is no longer changed is refused here. The first bad path
// ends the check and is named in the error.
Result<void, std::string> apply_selected_thread_paths(const WorktreeChangeSource& source, const fs::path& workspace,
                                                      const std::vector<std::string>& selection,
                                                      const CancelFlag& cancel)
{
    if (selection.empty() || selection.size() > MAX_SELECTED_THREAD_PATHS)
        return tl::unexpected(std::string("the selection holds no path or too many"));
    auto listed = list_changed_paths_since(source.worktree_path, source.base_commit, cancel);
    if (!listed)
        return tl::unexpected(std::string("the thread's changes could not be listed"));
    std::set<std::string> changed(listed->begin(), listed->end());
    std::set<std::string> seen;
    // A path must be a valid relative path, not a generated artifact, changed since the base
    // commit, and resolvable under both the worktree and the workspace. The insert comes last and
    // fails on a second occurrence, so a duplicate refuses the whole selection.
    for (const auto& path : selection)
        if (!validate_git_relative_path(path) || is_generated_artifact_path(path) || !changed.contains(path) ||
            !normalize_path_lexically(source.worktree_path, path) || !normalize_path_lexically(workspace, path) ||
            !seen.insert(path).second)
            return tl::unexpected("refused selected path " + path);
    return {};
}

// What check_apply has loaded and verified, handed to apply_workspace_thread in one piece. An
// empty optional in selection means the whole thread is applied.
struct PendingApply {
    WorkspaceThread thread;
    WorkspaceSummary workspace;
    RunReview review;
    std::optional<std::vector<std::string>> selection;
    ConflictStrategy strategy = ConflictStrategy::abort;
};

// Runs the checks that need no checkpoint or record yet: the thread is idle and not applied
// before, its review can be applied and is not empty, and the requested paths are part of that
// review. The selection is checked after the review is built because it is matched against the
// review's files.
Result<PendingApply, CommandError> check_apply(ThreadServices& services, const ApplyWorkspaceThreadRequest& request)
{
    PendingApply pending;
    pending.thread = TRY(load_requested_thread(services.database(), request.thread_id));
    const auto& thread = pending.thread;
    TRY(check_thread_idle(thread));
    // Only a full application sets applied_at. After a partial one it stays empty, so the
    // remaining changes can still be applied through here.
    if (thread.applied_at)
        return tl::unexpected(THREAD_ALREADY_APPLIED);
    auto review = build_worktree_review(thread_review_run(thread));
    if (!review)
        return tl::unexpected(THREAD_REVIEW_FAILED);
    if (!review->can_apply || review->files.empty())
        return tl::unexpected(NO_THREAD_CHANGES);
    pending.review = std::move(*review);
    pending.selection = TRY(select_thread_apply_paths(request.changed_paths, pending.review.files));
    pending.workspace = TRY(load_thread_workspace(services.database(), thread.workspace_id));
    // A request without a strategy is treated as abort. The thread's side of a conflict is called
    // use_thread in the request and use_run in the transfer code.
    switch (request.conflict_strategy.value_or(ThreadConflictStrategy::abort)) {
    case ThreadConflictStrategy::abort: pending.strategy = ConflictStrategy::abort; break;
    case ThreadConflictStrategy::keep_workspace: pending.strategy = ConflictStrategy::keep_workspace; break;
    case ThreadConflictStrategy::use_thread: pending.strategy = ConflictStrategy::use_run; break;
    }
    return pending;
}

// Lists the targets of an application without a selection, in the form normalize_thread_path
// gives. A file whose path it refuses is left out.
std::vector<std::string> review_paths(const RunReview& review)
{
    std::vector<std::string> paths;
    for (const auto& file : review.files)
        if (auto path = normalize_thread_path(file.path))
            paths.push_back(std::move(*path));
    return paths;
}

// A null applied pointer means that no checkpoint was made after the application, as in the
// conflicts case, and becomes an empty optional in the reply.
WorkspaceThreadApplyReply apply_reply(const GitCheckpoint* applied, const GitCheckpoint& checkpoint,
                                      const std::vector<std::string>& conflicts, std::string_view outcome,
                                      boost::json::value snapshot, const WorkspaceThread& thread)
{
    return WorkspaceThreadApplyReply{
        applied ? std::optional(*applied) : std::nullopt, checkpoint, conflicts, std::string(outcome),
        WrittenSnapshotDocument{std::move(snapshot)},     thread};
}

WorkspaceThreadUndoReply undo_reply(const std::vector<std::string>& conflicts, std::string_view outcome,
                                    boost::json::value snapshot, const WorkspaceThread& thread)
{
    return WorkspaceThreadUndoReply{conflicts, std::string(outcome), WrittenSnapshotDocument{std::move(snapshot)},
                                    thread};
}

// The outcome is "undone", "already-undone" or "conflicts"; the list of paths is filled only for
// "conflicts".
struct WorkspaceUndo {
    std::string outcome;
    std::vector<std::string> conflicts;
};

// Compares each path in the current tree with both commits and patches the workspace only if all
// of them still look as the application left them. It is all or nothing: one path edited since
// then leaves the whole workspace as it is.
Result<WorkspaceUndo, std::string> revert_applied_paths(const std::vector<std::string>& paths,
                                                        const fs::path& workspace, const std::string& applied_commit,
                                                        const std::string& tree, const std::string& pre_apply_commit,
                                                        const CancelFlag& cancel)
{
    std::vector<std::string> conflicts;
    bool any_from_pre = false;
    bool any_from_applied = false;
    for (const auto& path : paths) {
        // Two answers for each path. Differing only from the state before means it is still as
        // applied; differing only from the applied state means it is already back; differing from
        // both means it was edited since, which is a conflict; differing from neither means the
        // application did not change it.
        auto since_apply = TRY(path_differs_between(workspace, applied_commit, tree, path, cancel));
        auto from_pre = TRY(path_differs_between(workspace, pre_apply_commit, tree, path, cancel));
        any_from_pre = any_from_pre || from_pre;
        any_from_applied = any_from_applied || since_apply;
        if (since_apply && from_pre)
            conflicts.push_back(path);
    }
    // No path differs from the state before the application, so there is nothing left to reverse.
    if (!any_from_pre)
        return WorkspaceUndo{"already-undone", {}};
    // Some paths may be back already while others are still applied, without any edited one. With
    // a.txt still applied and b.txt already back, both flags are true and conflicts is empty, so
    // both paths are reported instead of an empty list.
    if (any_from_applied)
        return WorkspaceUndo{"conflicts", conflicts.empty() ? paths : conflicts};

    // The reverse of the application for exactly these paths, in a private
    // folder of its own.
    auto folder = create_temporary_git_index("quillmarrow-apply");
    if (!folder)
        return tl::unexpected(std::string("the patch folder could not be made"));
    auto patch = (folder->directory() / "undo.patch").string();
    // The diff runs from the applied commit to the one before it, which makes it the reverse
    // patch. The options keep the user's git settings out of it: no external diff, text conversion
    // or colour, and fixed a/ and b/ prefixes because git apply strips one leading folder by
    // default. Binary content is written in full so that it can be applied, and a rename stays a
    // deletion and an addition.
    std::vector<std::string> diff{"diff",
                                  "--binary",
                                  "--no-renames",
                                  "--no-ext-diff",
                                  "--no-textconv",
                                  "--no-color",
                                  "--src-prefix=a/",
                                  "--dst-prefix=b/",
                                  "--output=" + patch,
                                  applied_commit,
                                  pre_apply_commit,
                                  "--"};
    for (const auto& path : paths)
        diff.push_back(":(literal)" + path);
    auto written = run_git(workspace, diff, GIT_CHANGE_TIMEOUT_SECONDS, {}, cancel);
    if (!written)
        return tl::unexpected(std::string("the reverse patch could not be written"));
    std::error_code ec;
    auto size = fs::file_size(patch, ec);
    if (ec)
        return tl::unexpected("the reverse patch could not be read: " + ec.message());
    // An empty patch means the two commits agree on these paths. It must be caught here, since git
    // apply reports an error for input that holds no patch.
    if (size == 0)
        return WorkspaceUndo{"already-undone", {}};
    // A trial run that writes nothing, so a patch that does not fit is reported as conflicts on
    // all paths. A failure of the real run below is an error instead, because by then the patch
    // was known to fit.
    if (!run_git(workspace, {"apply", "--check", "--whitespace=nowarn", patch}, GIT_CHANGE_TIMEOUT_SECONDS, {}, cancel))
        return WorkspaceUndo{"conflicts", paths};
    if (!run_git(workspace, {"apply", "--whitespace=nowarn", patch}, GIT_CHANGE_TIMEOUT_SECONDS, {}, cancel))
        return tl::unexpected(std::string("the reverse patch could not be applied"));
    return WorkspaceUndo{"undone", {}};
}

// Validates the input of an undo, settles which paths it covers, and takes the snapshot that
// revert_applied_paths compares with the two commits.
Result<WorkspaceUndo, std::string> undo_applied_workspace_changes(const fs::path& workspace,
                                                                  const std::string& pre_apply_commit,
                                                                  const std::string& applied_commit,
                                                                  const std::vector<std::string>& operation_paths,
                                                                  const CancelFlag& cancel)
{
    std::error_code ec;
    auto real = fs::canonical(workspace, ec);
    if (pre_apply_commit.empty() || applied_commit.empty() || ec)
        return tl::unexpected(std::string("invalid undo input"));
    std::vector<std::string> paths;
    // An operation without recorded paths falls back to whatever differs between its two
    // checkpoints. Recorded paths are checked again before they reach git, and a duplicate or a
    // generated artifact refuses the undo as a whole.
    if (operation_paths.empty()) {
        paths = TRY(list_checkpoint_changed_paths(real, pre_apply_commit, applied_commit, cancel));
    } else {
        if (operation_paths.size() > MAX_THREAD_OPERATION_PATHS)
            return tl::unexpected(std::string("too many paths"));
        std::set<std::string> seen;
        for (const auto& path : operation_paths)
            if (!validate_git_relative_path(path) || is_generated_artifact_path(path) || !seen.insert(path).second)
                return tl::unexpected("refused path " + path);
        paths = operation_paths;
    }
    std::sort(paths.begin(), paths.end());
    if (paths.empty())
        return WorkspaceUndo{"already-undone", {}};
    // Both commits are resolved before any comparison, so a checkpoint that is gone gives a clear
    // error. The ^{commit} suffix makes git insist on an object that leads to a commit, not just
    // on a known name.
    for (const auto& commit : {pre_apply_commit, applied_commit})
        if (!run_git(real, {"rev-parse", "--verify", commit + "^{commit}"}, GIT_QUERY_TIMEOUT_SECONDS, {}, cancel))
            return tl::unexpected("commit " + commit + " is missing");
    // The snapshot is taken of the folder as it is now, so edits that were never committed count
    // in the comparison too.
    auto snapshot = TRY(snapshot_directory_tree(real, cancel));
    return revert_applied_paths(paths, real, applied_commit, snapshot.tree, pre_apply_commit, cancel);
}

}  // namespace

// Brings a path into the one form used for comparing: relative, with forward slashes, at most 4096
// bytes and without control characters. "src\a.cpp" becomes "src/a.cpp", while "/a", "C:\a",
// "a//b", "a/" and "../a" give no value. The file system is not consulted, so a path that passes
// need not exist.
std::optional<std::string> normalize_thread_path(std::string_view path)
{
    if (path.empty() || path.size() > 4096 || !has_no_control_characters(path))
        return std::nullopt;
    std::string normalized(path);
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    // Refuses absolute paths and drive letters. It runs after the backslashes are replaced, so
    // "\a" is caught by the first test as well.
    if (normalized.front() == '/' || (normalized.size() > 1 && normalized[1] == ':'))
        return std::nullopt;
    std::size_t start = 0;
    // Walks the pieces between slashes. For "src/a.cpp" the first round finds the slash at 3 and
    // checks "src", and the second starts at 4, finds no slash, checks "a.cpp" and stops. For
    // "src/" the second piece is empty, which refuses a trailing slash.
    while (true) {
        auto end = normalized.find('/', start);
        auto piece =
            std::string_view(normalized).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece.empty() || piece == "." || piece == "..")
            return std::nullopt;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return normalized;
}

// Turns the requested paths into a checked selection. No list and an empty list both give no
// selection, which means the whole thread. Otherwise each path must name a file of the review, and
// one that does not refuses the request instead of being dropped.
Result<std::optional<std::vector<std::string>>, CommandError> select_thread_apply_paths(
    const std::optional<std::vector<std::string>>& requested, const std::vector<RunReviewFile>& files)
{
    if (!requested || requested->empty())
        return std::nullopt;
    if (requested->size() > MAX_SELECTED_THREAD_PATHS)
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    std::set<std::string> available;
    for (const auto& file : files)
        if (auto path = normalize_thread_path(file.path))
            available.insert(std::move(*path));
    std::vector<std::string> selection;
    std::set<std::string> seen;
    for (const auto& text : *requested) {
        auto path = normalize_thread_path(text);
        // Duplicates are looked for after normalizing, so "src\a.cpp" and "src/a.cpp" in one
        // request count as the same path and are refused. The accepted paths keep the order of the
        // request.
        if (!path || !available.contains(*path) || !seen.insert(*path).second)
            return tl::unexpected(THREAD_INVALID_ARGUMENT);
        selection.push_back(std::move(*path));
    }
    return selection;
}

Result<RunReview, CommandError> review_workspace_thread(ThreadServices& services, std::string_view thread_id)
{
    auto thread = TRY(load_requested_thread(services.database(), thread_id));
    auto review = build_worktree_review(thread_review_run(thread));
    if (!review)
        return tl::unexpected(THREAD_REVIEW_FAILED);
    return std::move(*review);
}

// Applies a thread in a fixed order: check, checkpoint, record, files, new base, second
// checkpoint, final transaction. Failures before the record exists just return; between the record
// and the transaction they go through roll_back or roll_back_apply; after the transaction the
// application stands.
Result<WorkspaceThreadApplyReply, CommandError> apply_workspace_thread(ThreadServices& services,
                                                                       const ApplyWorkspaceThreadRequest& request,
                                                                       DocumentForm form)
{
    auto pending = TRY(check_apply(services, request));
    const auto& thread = pending.thread;
    const auto& selection = pending.selection;
    auto workspace = git_workspace_of(pending.workspace);
    fs::path workspace_path(pending.workspace.path);
    auto cancel = new_cancel_flag();
    auto short_id = short_id_prefix(thread.id);
    // A failure for want of space names it: git's words in the cause, or a
    // nearly full disk under the workspace or the data folder.
    auto failed = [&](const std::string& cause, bool disk_full = false) {
        qm::log::errorf("thread {}: apply failed: {}", thread.id, cause);
        disk_full = disk_full || failed_for_want_of_space(cause, workspace_path);
        return tl::unexpected(disk_full ? THREAD_APPLY_DISK_FULL : THREAD_APPLY_FAILED);
    };

    // A worktree moved to another branch by hand must stop the apply before
    // the workspace is touched, not after.
    if (auto checked = check_thread_worktree(thread.worktree_path, workspace_path, thread.branch_name, cancel);
        !checked)
        return failed(checked.error());

    // The checkpoint has to come before the record, since the record stores its id and recovery
    // restores from it.
    auto checkpoint = create_apply_checkpoint(workspace, "Before applying thread " + short_id, cancel);
    if (!checkpoint)
        return failed("the checkpoint before applying could not be made", checkpoint.error().disk_full);

    // Until the application is finished, the record lists the paths that are meant to change; the
    // list of those that really did is only known after the second checkpoint.
    auto targets = selection ? *selection : review_paths(pending.review);
    WorkspaceThreadApplyOperation operation;
    auto operation_id = new_uuid_v4();
    if (!operation_id)
        return failed("no id for the apply record");
    operation.id = operation_id->hyphenated();
    operation.thread_id = thread.id;
    operation.workspace_id = pending.workspace.id;
    operation.pre_apply_checkpoint_id = checkpoint->id;
    operation.changed_paths = targets;
    operation.status = APPLY_OPERATION_APPLYING;
    operation.created_at = now_rfc3339();
    // The record must be stored as "applying" before the first file changes. If the application
    // ends in the middle, this row is how recover_thread_apply_operations finds the workspace to
    // put back.
    if (auto recorded = insert_thread_apply_operation(services.database(), operation); !recorded)
        return failed("the apply record could not be written: " + recorded.error().debug_string());
    // From here on the workspace may change: every failure puts it back.
    auto roll_back = [&](const std::string& cause, bool disk_full = false) {
        roll_back_apply(services, workspace, operation.id, checkpoint->id);
        return failed(cause, disk_full);
    };

    WorktreeChangeSource source{thread.id, thread.base_commit, thread.branch_name, thread.worktree_path, {}, {}};
    // The selection was matched with the review in check_apply; this compares it with the worktree
    // as it is now. The record already exists, so a refusal has to go through roll_back to close
    // it.
    if (selection)
        if (auto checked = apply_selected_thread_paths(source, workspace_path, *selection, cancel); !checked)
            return roll_back(checked.error());
    auto applied = apply_worktree_changes(source, workspace_path, pending.strategy, cancel, selection);
    if (!applied)
        return roll_back("the changes could not be carried into the workspace: " +
                             applied.error().failure.output.stderr_text,
                         is_disk_full_error(applied.error().error));
    if (applied->outcome == "conflicts") {
        // Nothing was written: the record closes without touching the files.
        if (auto closed = mark_apply_operation_interrupted(services.database(), operation.id); !closed)
            qm::log::errorf("thread apply {}: the record could not be closed: {}", operation.id,
                            closed.error().debug_string());
        auto snapshot = services.snapshot_reply(pending.workspace.id, form);
        if (!snapshot)
            return failed("the snapshot could not be built");
        return apply_reply(nullptr, *checkpoint, applied->conflicts, "conflicts", std::move(*snapshot), thread);
    }

    auto applied_at = now_rfc3339();
    // The thread's branch gets a new base commit, so that what is now in the workspace no longer
    // shows up as a change of the thread. With a selection only those paths move into the base and
    // the others stay open for review.
    auto rebased = selection
                       ? rebase_thread_after_partial_apply(thread.worktree_path, workspace_path, thread.branch_name,
                                                           *selection,
                                                           "Quillmarrow partially applied thread " + short_id, cancel)
                       : rebase_thread_after_apply(thread.worktree_path, workspace_path, thread.branch_name,
                                                   "Quillmarrow applied thread " + short_id, cancel);
    if (!rebased)
        return roll_back(rebased.error());
    auto after = create_git_checkpoint(workspace, "After applying thread " + short_id, CheckpointReason::manual,
                                       cancel);
    if (!after)
        return roll_back("the checkpoint after applying could not be made", after.error().disk_full);
    auto listed = list_checkpoint_changed_paths(workspace_path, checkpoint->commit, after->commit, cancel);
    if (!listed)
        return roll_back(listed.error());
    // The two checkpoints may also differ in files that changed for another reason meanwhile, and
    // an undo must not touch those. With targets a and b and a listed difference of a and c, only
    // a is kept: b did not change and c was not a target.
    std::set<std::string> target_set(targets.begin(), targets.end());
    std::vector<std::string> changed;
    for (auto& path : *listed)
        if (target_set.contains(path))
            changed.push_back(std::move(path));

    std::string outcome = "applied";
    // A selection may still have covered everything. The review is built again on the new base,
    // and only if files remain is the outcome "partially-applied"; selecting 3 of 3 changed files
    // ends as "applied".
    if (selection) {
        // A copy, because the stored thread keeps its old base until the transaction below.
        auto again = thread;
        again.base_commit = *rebased;
        auto remaining = build_worktree_review(thread_review_run(again));
        if (!remaining) {
            roll_back_apply(services, workspace, operation.id, checkpoint->id);
            return tl::unexpected(THREAD_REVIEW_FAILED);
        }
        if (!remaining->files.empty())
            outcome = "partially-applied";
    }

    // The record and the thread change together: after this the application
    // is complete, and before it a restart rolls it back.
    boost::json::array changed_json = json_paths(changed);
    // The storage handle is local to this function, so it is gone before roll_back_apply goes to
    // the database again. An update that reports false turns into a validation error and so ends
    // the transaction as a failure.
    auto finish = [&]() -> Result<bool, StorageError> {
        auto storage = TRY(lock_storage(services.database()));
        return with_transaction(*storage, [&](Connection& connection) -> Result<bool, StorageError> {
            if (!TRY(mark_apply_operation_applied(connection, operation.id, after->id, to_json_text(changed_json))))
                return tl::unexpected(StorageError::validation());
            // A full application sets the applied time along with the new base, which closes the
            // thread for further applies. A partial one moves only the base.
            bool moved = outcome == "applied" ? TRY(mark_thread_applied(connection, thread.id, applied_at, *rebased))
                                              : TRY(set_thread_base_commit(connection, thread.id, *rebased));
            if (!moved)
                return tl::unexpected(StorageError::validation());
            return true;
        });
    };
    auto finished = finish();
    if (!finished) {
        roll_back_apply(services, workspace, operation.id, checkpoint->id);
        // A validation error here comes from a record or thread that could not be updated as
        // expected, so the caller is told about an invalid state and not about a storage failure.
        if (finished.error().kind() == StorageError::Kind::Validation)
            return tl::unexpected(THREAD_INVALID_STATE);
        return tl::unexpected(thread_command_error(finished.error()));
    }

    boost::json::object payload;
    payload["appliedCheckpointId"] = after->id;
    payload["outcome"] = outcome;
    payload["preApplyCheckpointId"] = checkpoint->id;
    // Only a selective application lists paths in its event, and it lists the ones asked for, not
    // the narrowed list kept for the undo.
    if (selection)
        payload["changedPaths"] = json_paths(*selection);
    bool partial = outcome == "partially-applied";
    auto recorded = TRY(
        append_system_event(services, thread.id, partial ? "Selected thread changes applied" : "Changes applied",
                            partial ? "Selected thread changes were applied to the workspace. Remaining changes are "
                                      "still available for review."
                                    : "Thread changes applied to the workspace. A pre-apply checkpoint was created.",
                            std::move(payload)));
    auto snapshot = services.snapshot_reply(pending.workspace.id, form);
    // The transaction is done, so this calls failed and not roll_back: the caller gets an error,
    // but the changes stay in the workspace and the record stays "applied".
    if (!snapshot)
        return failed("the snapshot could not be built");
    auto reloaded = TRY(reload_thread(services, thread.id));
    // The reply carries the thread, not the record: the record reaches the
    // open conversation as an update, as a turn's events do.
    services.emit_update(reloaded, {recorded});
    return apply_reply(&*after, *checkpoint, applied->conflicts, outcome, std::move(*snapshot), reloaded);
}

// Reverses one recorded application, named by its thread and both checkpoint ids. Only the call
// that turns the record from "applied" to "undoing" touches files; a call that finds it already
// "undone" skips to the bookkeeping and answers "already-undone".
Result<WorkspaceThreadUndoReply, CommandError> undo_workspace_thread_apply(
    ThreadServices& services, const UndoWorkspaceThreadApplyRequest& request, DocumentForm form)
{
    if (!parse_uuid(request.thread_id) || !parse_uuid(request.applied_checkpoint_id) ||
        !parse_uuid(request.pre_apply_checkpoint_id))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    auto thread = TRY(load_requested_thread(services.database(), request.thread_id));
    TRY(check_thread_idle(thread));
    auto summary = TRY(load_thread_workspace(services.database(), thread.workspace_id));
    auto workspace = git_workspace_of(summary);
    auto loaded = TRY(load_thread_apply_operation(services.database(), thread.id, request.pre_apply_checkpoint_id,
                                                  request.applied_checkpoint_id)
                          .map_error(thread_command_error));
    // An application that is still "applying", or was closed as interrupted, cannot be undone:
    // only the three statuses from "applied" onwards pass.
    if (!loaded || loaded->workspace_id != summary.id || loaded->thread_id != thread.id ||
        (loaded->status != APPLY_OPERATION_APPLIED && loaded->status != APPLY_OPERATION_UNDOING &&
         loaded->status != APPLY_OPERATION_UNDONE))
        return tl::unexpected(THREAD_INVALID_STATE);
    auto operation = std::move(*loaded);

    auto checkpoints = list_git_checkpoints(workspace, new_cancel_flag());
    if (!checkpoints)
        return tl::unexpected(THREAD_INVALID_STATE);
    // Returns a pointer into the checkpoints list, so that list must stay alive and unchanged as
    // long as pre and applied are used.
    auto find = [&](const std::string& id) -> const GitCheckpoint* {
        for (const auto& checkpoint : *checkpoints)
            if (checkpoint.id == id && checkpoint.workspace_id == summary.id)
                return &checkpoint;
        return nullptr;
    };
    const auto* pre = find(operation.pre_apply_checkpoint_id);
    const auto* applied = find(operation.applied_checkpoint_id);
    if (!pre || !applied)
        return tl::unexpected(THREAD_INVALID_STATE);

    auto paths = operation.changed_paths;
    std::sort(paths.begin(), paths.end());
    // The caller may name the paths it expects to undo, but cannot undo a part. Both lists are
    // sorted and must be equal: for a record of a and b, "b, a" passes while "a" alone is refused.
    if (request.changed_paths) {
        std::vector<std::string> requested;
        for (const auto& text : *request.changed_paths) {
            auto path = normalize_thread_path(text);
            if (!path)
                return tl::unexpected(THREAD_INVALID_ARGUMENT);
            requested.push_back(std::move(*path));
        }
        std::sort(requested.begin(), requested.end());
        if (requested != paths)
            return tl::unexpected(THREAD_INVALID_STATE);
    }

    std::string outcome = "already-undone";
    bool claimed = false;
    // Starts as the present base, so a call that does not reverse anything writes the same value
    // back further down.
    std::string base_commit = thread.base_commit;
    if (operation.status == APPLY_OPERATION_UNDOING)
        return tl::unexpected(UNDO_IN_PROGRESS);
    if (operation.status == APPLY_OPERATION_APPLIED) {
        claimed = TRY(mark_apply_operation_undoing(services.database(), operation.id).map_error(thread_command_error));
        // Another call changed the status between loading the record and claiming it. If that undo
        // has finished by now, this call goes on as "already-undone"; otherwise it is reported as
        // still running.
        if (!claimed) {
            auto now = TRY(
                load_thread_apply_operation_by_id(services.database(), operation.id).map_error(thread_command_error));
            if (!now)
                return tl::unexpected(THREAD_INVALID_STATE);
            if (now->status != APPLY_OPERATION_UNDONE)
                return tl::unexpected(UNDO_IN_PROGRESS);
        }
    }
    // Releases the claim by turning the record back to "applied", so that the undo can be tried
    // again. A failure is only logged, and the record then waits for the recovery at the next
    // start.
    auto give_back = [&] {
        if (auto restored = restore_apply_operation_applied(services.database(), operation.id); !restored)
            qm::log::warnf("thread {}: the apply record could not be given back: {}", thread.id,
                           restored.error().debug_string());
    };
    // The undo is recorded with a checkpoint of the workspace before it: an
    // undo cut off by the application's end is put back at the next start,
    // and its apply record then says "applied" again.
    std::optional<std::string> change;
    auto close_change = [&] {
        if (!change)
            return;
        if (auto ended = end_change_operation(services.database(), *change); !ended)
            qm::log::warnf("thread {}: the undo operation could not be closed: {}", thread.id,
                           ended.error().debug_string());
        change.reset();
    };
    if (claimed) {
        auto cancel = new_cancel_flag();
        auto before = create_apply_checkpoint(workspace, "Before undoing thread " + short_id_prefix(thread.id), cancel);
        if (!before) {
            qm::log::errorf("thread {}: no checkpoint before the undo", thread.id);
            give_back();
            return tl::unexpected(THREAD_APPLY_FAILED);
        }
        // The change operation is opened after the checkpoint it refers to and before the first
        // file changes, so that recovery has something to go back to if the undo is cut off.
        auto begun = begin_change_operation(services.database(),
                                            {ChangeKind::thread_undo, operation.id, summary.id, before->id});
        if (!begun) {
            give_back();
            return tl::unexpected(thread_command_error(begun.error()));
        }
        change = std::move(*begun);
        auto reverted = undo_applied_workspace_changes(summary.path, pre->commit, applied->commit,
                                                       operation.changed_paths, cancel);
        if (!reverted) {
            qm::log::errorf("thread {}: undo failed: {}", thread.id, reverted.error());
            close_change();
            give_back();
            return tl::unexpected(THREAD_APPLY_FAILED);
        }
        if (reverted->outcome == "conflicts") {
            // Conflicts are found before anything is written, so closing the operation is enough.
            // Closing it before giving the record back means that an end of the application
            // between the two leaves just an "undoing" record, which recovery sets to "applied"
            // without touching files.
            close_change();
            give_back();
            auto snapshot = services.snapshot_reply(summary.id, form);
            if (!snapshot)
                return tl::unexpected(THREAD_APPLY_FAILED);
            return undo_reply(reverted->conflicts, "conflicts", std::move(*snapshot), thread);
        }
        outcome = reverted->outcome;
        // The undone paths become changes of the thread again. This also runs when the files were
        // already back, since the thread's base still has to follow.
        auto rebased = rebase_thread_after_undo(thread.worktree_path, summary.path, thread.branch_name, paths,
                                                "Quillmarrow undo baseline " + short_id_prefix(thread.id), cancel);
        if (!rebased) {
            qm::log::errorf("thread {}: the worktree could not be rebuilt after the undo: {}", thread.id,
                            rebased.error());
            close_change();
            give_back();
            return tl::unexpected(THREAD_APPLY_FAILED);
        }
        base_commit = *rebased;
    }

    // A partial application never set the applied time, so there may be nothing to clear.
    if (thread.applied_at && !TRY(clear_thread_applied(services.database(), thread.id).map_error(thread_command_error)))
        return tl::unexpected(THREAD_INVALID_STATE);
    {
        auto storage = TRY(lock_storage(services.database()).map_error(thread_command_error));
        if (!TRY(set_thread_base_commit(*storage, thread.id, base_commit).map_error(thread_command_error)))
            return tl::unexpected(THREAD_INVALID_STATE);
    }
    // If the update reports false, the record is read again, and finding it "undone" already is
    // accepted as success.
    if (claimed && !TRY(mark_apply_operation_undone(services.database(), operation.id, now_rfc3339())
                            .map_error(thread_command_error))) {
        auto now = TRY(
            load_thread_apply_operation_by_id(services.database(), operation.id).map_error(thread_command_error));
        if (!now || now->status != APPLY_OPERATION_UNDONE)
            return tl::unexpected(THREAD_INVALID_STATE);
    }
    // The operation is closed only after the record says "undone". If the application ends between
    // the two, recovery sees that status and leaves the finished undo alone.
    close_change();

    boost::json::object payload;
    payload["appliedCheckpointId"] = operation.applied_checkpoint_id;
    payload["changedPaths"] = json_paths(paths);
    payload["outcome"] = outcome;
    payload["preApplyCheckpointId"] = operation.pre_apply_checkpoint_id;
    auto recorded = TRY(
        append_system_event(services, thread.id, "Changes undone",
                            "The applied thread changes were undone. They are available for review again.",
                            std::move(payload)));
    auto snapshot = services.snapshot_reply(summary.id, form);
    if (!snapshot)
        return tl::unexpected(THREAD_APPLY_FAILED);
    auto reloaded = TRY(reload_thread(services, thread.id));
    services.emit_update(reloaded, {recorded});
    return undo_reply({}, outcome, std::move(*snapshot), reloaded);
}

// Settles what the last run left open and returns how much it settled: the result of
// settle_change_operations plus one for each record it moves on. A record that cannot be handled
// is skipped, so it does not hold up the others.
std::size_t recover_thread_apply_operations(ThreadServices& services)
{
    auto unfinished = list_unfinished_thread_apply_operations(services.database());
    if (!unfinished) {
        qm::log::errorf("unfinished thread applies could not be listed: {}", unfinished.error().debug_string());
        return 0;
    }
    // An undo cut off after it changed the workspace: the workspace goes
    // back to its checkpoint from before the undo, then its record below
    // says "applied" again. One whose record already says "undone" had
    // finished.
    ChangeSettling undo_settling;
    // Tells whether an open undo counts as finished. A record that cannot be read or no longer
    // exists counts as finished too.
    undo_settling.completed = [&services](const std::string& operation_id) {
        auto loaded = load_thread_apply_operation_by_id(services.database(), operation_id);
        return !loaded || !*loaded || (*loaded)->status == APPLY_OPERATION_UNDONE;
    };
    std::size_t settled = settle_change_operations(services.database(), ChangeKind::thread_undo, undo_settling);
    for (const auto& operation : *unfinished) {
        if (operation.status == APPLY_OPERATION_UNDOING) {
            // An error and an update that changed nothing are treated alike here: neither is
            // counted.
            if (restore_apply_operation_applied(services.database(), operation.id).value_or(false))
                ++settled;
            continue;
        }
        auto row = load_workspace_row(services.database(), operation.workspace_id);
        if (!row || !*row) {
            qm::log::errorf("thread apply {}: its workspace cannot be read", operation.id);
            continue;
        }
        auto summary = decode_workspace_summary(std::move(**row));
        if (!summary) {
            qm::log::errorf("thread apply {}: its workspace cannot be decoded", operation.id);
            continue;
        }
        auto workspace = git_workspace_of(*summary);
        // The stored base commit changes only in the last transaction of an apply, so for a record
        // still "applying" it is the base from before. A thread that cannot be loaded skips this
        // step, but its workspace is still restored.
        if (auto thread = load_workspace_thread(services.database(), operation.thread_id); thread && *thread)
            recover_interrupted_rebuilds((*thread)->worktree_path, (*thread)->base_commit);
        auto restored = restore_apply_checkpoint(workspace, operation.pre_apply_checkpoint_id, new_cancel_flag());
        if (!restored) {
            qm::log::errorf("thread apply {}: the workspace {} could not be put back; the next start tries again",
                            operation.id, workspace.path);
            continue;
        }
        // The record is closed only after the files are back. If this update fails, the record
        // stays "applying" and the next start restores the same checkpoint again.
        if (mark_apply_operation_interrupted(services.database(), operation.id).value_or(false)) {
            qm::log::warnf("thread apply {}: interrupted; the workspace {} was put back as it was before", operation.id,
                           workspace.path);
            ++settled;
        }
    }
    return settled;
}

}  // namespace qm
