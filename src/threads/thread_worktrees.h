#pragma once
// The git work on a thread's worktree: the snapshot of a directory through a
// private index, the new thread worktree on its starting snapshot commit, the
// rebuilds of the worktree on top of the workspace after an apply or an
// undo, and the listings that apply and undo compare with.
//
// Every failure is a text naming its cause, for the log; the callers answer
// with their own fixed command errors.

#include "common/result.h"
#include "git/checkpoints.h"
#include "process/process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm {

inline constexpr const char* STARTING_SNAPSHOT_MESSAGE = "Quillmarrow thread starting snapshot";
inline constexpr std::size_t MAX_SELECTED_THREAD_PATHS = 256;
inline constexpr std::size_t MAX_THREAD_OPERATION_PATHS = 4096;

using ThreadGitResult = Result<std::string, std::string>;

struct DirectorySnapshot {
    // Holds the private index; removed with the value.
    TemporaryGitIndex scratch;
    std::string tree;
};

// The directory's current content as a tree (tracked, changed and untracked
// files, ignored ones left out), written through a private index in a fresh
// mkdtemp folder; the repository's own index is never read or written.
Result<DirectorySnapshot, std::string> snapshot_directory_tree(const std::filesystem::path& directory,
                                                               const CancelFlag& cancel);

struct ThreadWorktree {
    std::string start_commit;
    std::string branch;
    std::filesystem::path path;
};

// A worktree on a new branch at a commit whose tree is the workspace as it
// is on disk and whose parent is its HEAD.
Result<ThreadWorktree, std::string> create_thread_worktree(const std::filesystem::path& workspace,
                                                           const std::filesystem::path& worktrees_root,
                                                           const std::filesystem::path& worktree_path,
                                                           const std::string& branch, const CancelFlag& cancel);

// The worktree's branch must be `branch` (a "quillmarrow/" branch), and the
// worktree and the workspace must be two different real folders.
Result<void, std::string> check_thread_worktree(const std::filesystem::path& worktree,
                                                const std::filesystem::path& workspace, const std::string& branch,
                                                const CancelFlag& cancel);

// The worktree becomes the workspace's current state, committed with
// `message`; the new base commit.
ThreadGitResult rebase_thread_after_apply(const std::filesystem::path& worktree, const std::filesystem::path& workspace,
                                          const std::string& branch, const std::string& message,
                                          const CancelFlag& cancel);

// The same for a partial apply of `selected`; the thread's other changes
// (and selected ones that differ from the workspace) stay on top.
ThreadGitResult rebase_thread_after_partial_apply(const std::filesystem::path& worktree,
                                                  const std::filesystem::path& workspace, const std::string& branch,
                                                  const std::vector<std::string>& selected, const std::string& message,
                                                  const CancelFlag& cancel);

// After an undo: the restored workspace becomes the base and the thread's
// changes, with its version of every path in `applied`, lie on top again.
ThreadGitResult rebase_thread_after_undo(const std::filesystem::path& worktree, const std::filesystem::path& workspace,
                                         const std::string& branch, const std::vector<std::string>& applied,
                                         const std::string& message, const CancelFlag& cancel);

// A rebuild that the process did not live to finish leaves its backup beside
// the worktree: the worktree goes back to `base_commit` with the backed-up
// changes on top and the backup goes. A backup that cannot be put back is
// kept and logged. The number of backups put back.
std::size_t recover_interrupted_rebuilds(const std::filesystem::path& worktree, const std::string& base_commit);

// The paths that differ between two commits of the workspace, in git's
// order; refused beyond 4,096 paths, for a path that is not a plain relative
// path or a generated artefact, for a repeat, and for a listing cut short.
Result<std::vector<std::string>, std::string> list_checkpoint_changed_paths(const std::filesystem::path& workspace,
                                                                            const std::string& from,
                                                                            const std::string& to,
                                                                            const CancelFlag& cancel);

// Whether `path` differs between two commits or trees.
Result<bool, std::string> path_differs_between(const std::filesystem::path& directory, const std::string& a,
                                               const std::string& b, const std::string& path, const CancelFlag& cancel);

}  // namespace qm
