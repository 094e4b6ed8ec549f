/*
 * Saves and restores a workspace's files together with what the user had staged. Creating writes
 * the index as a tree, takes the checkpoint commit, then ties the two together with a ref named
 * after the checkpoint's id; restoring looks both up by that id before it changes anything. Both
 * directions work on a temporary index through GIT_INDEX_FILE, and the user's real index is
 * written only by the last step of a restore.
 */
#include "run_review/apply_checkpoint.h"

#include "run_review/worktree_transfer.h"

#include <filesystem>

namespace qm {

namespace {

namespace fs = std::filesystem;

// Whatever git_toplevel reports, the caller sees the one "not a git repository" error.
Result<fs::path, GitError> workspace_top(const GitWorkspace& workspace, const CancelFlag& cancel)
{
    auto top = git_toplevel(workspace.path, cancel);
    if (!top)
        return tl::unexpected(not_git_repository());
    return *top;
}

// The tree of the user's index, written from a copy so that the index file
// itself is not touched.
Result<std::string, GitError> record_index_tree(const fs::path& top, const CancelFlag& cancel)
{
    auto folder = TRY(create_temporary_git_index("quillmarrow-index"));
    // Git is asked for the path because the index is not always at .git/index: in a linked
    // worktree, .git is a file that points elsewhere.
    auto index_path = TRY(run_git(top, {"rev-parse", "--path-format=absolute", "--git-path", "index"},
                                  GIT_QUERY_TIMEOUT_SECONDS, {}, cancel));
    std::error_code ec;
    // A repository where nothing was ever staged may have no index file; write-tree then runs on a
    // missing index and records the empty tree.
    if (fs::exists(index_path, ec)) {
        fs::copy_file(index_path, folder.index_file(), ec);
        if (ec)
            return tl::unexpected(GitError{});
    }
    return run_git(top, {"write-tree"}, GIT_QUERY_TIMEOUT_SECONDS, {{"GIT_INDEX_FILE", folder.index_file().string()}},
                   cancel);
}

// Deletes the file, then climbs while folders are empty. With top /w and file /w/a/b/c.txt it
// removes c.txt, then /w/a/b, then /w/a, and stops at /w. fs::remove fails on a folder that still
// has entries, which ends the climb; the length comparison keeps it from passing above top.
void remove_with_empty_parents(const fs::path& top, const fs::path& file)
{
    std::error_code ec;
    fs::remove(file, ec);
    for (auto parent = file.parent_path(); parent != top && parent.native().size() > top.native().size();
         parent = parent.parent_path())
        if (!fs::remove(parent, ec))
            break;
}

}  // namespace

Result<GitCheckpoint, GitError> create_apply_checkpoint(const GitWorkspace& workspace, const std::string& label,
                                                        const CancelFlag& cancel)
{
    auto top = TRY(workspace_top(workspace, cancel));
    // Comes before the checkpoint because write-tree fails on unmerged entries, so such an index
    // is refused while no checkpoint exists yet.
    auto index_tree = TRY(record_index_tree(top, cancel));
    auto checkpoint = TRY(create_git_checkpoint(workspace, label, CheckpointReason::pre_apply, cancel));
    // The ref also keeps the tree reachable, so git's garbage collection does not drop it.
    TRY(run_git(top, {"update-ref", std::string(CHECKPOINT_INDEX_REF_PREFIX) + checkpoint.id, index_tree},
                GIT_QUERY_TIMEOUT_SECONDS, {}, cancel));
    return checkpoint;
}

Result<void, GitError> restore_apply_checkpoint(const GitWorkspace& workspace, std::string_view checkpoint_id,
                                                const CancelFlag& cancel)
{
    auto top = TRY(workspace_top(workspace, cancel));
    auto checkpoint = TRY(find_git_checkpoint(workspace, checkpoint_id, cancel));
    // Resolved before any file is written: a checkpoint without a recorded index fails here with
    // the work tree still untouched.
    auto index_tree = TRY(run_git(top,
                                  {"rev-parse", "--verify",
                                   std::string(CHECKPOINT_INDEX_REF_PREFIX) + std::string(checkpoint_id) + "^{tree}"},
                                  GIT_QUERY_TIMEOUT_SECONDS, {}, cancel));

    auto folder = TRY(create_temporary_git_index("quillmarrow-restore"));
    EnvironmentPairs recorded{{"GIT_INDEX_FILE", folder.index_file().string()}};
    // Fills the temporary index with the checkpoint's files; checkout-index then writes all of
    // them out, with -f overwriting what is there.
    TRY(run_git(top, {"read-tree", checkpoint.commit}, GIT_QUERY_TIMEOUT_SECONDS, recorded, cancel));
    TRY(run_git(top, {"checkout-index", "-a", "-f"}, GIT_CHANGE_TIMEOUT_SECONDS, recorded, cancel));
    // Measured against the temporary index, "others" means files the checkpoint does not hold,
    // including ones the user's real index tracks. The -z form keeps names with newlines or quotes
    // intact.
    auto extra = TRY(run_git(top, {"ls-files", "--others", "--exclude-standard", "-z"}, GIT_QUERY_TIMEOUT_SECONDS,
                             recorded, cancel));
    for (const auto& path : split_nul_separated(extra)) {
        if (!validate_git_relative_path(path))
            continue;
        remove_with_empty_parents(top, top / path);
    }
    // No GIT_INDEX_FILE here, so this replaces the real index. It comes last, once the files are
    // back in place.
    TRY(run_git(top, {"read-tree", index_tree}, GIT_QUERY_TIMEOUT_SECONDS, {}, cancel));
    return {};
}

}  // namespace qm
