#pragma once
// Worktrees on new branches under the application's prefix, in folders under
// a worktree root that the application owns. Nothing created here, and no
// symbolic link followed, may land outside that root.

#include "common/result.h"
#include "process/process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qm {

inline constexpr std::string_view WORKTREE_BRANCH_PREFIX = "quillmarrow/";

struct WorktreeSpec {
    std::string branch;
    std::filesystem::path path;
};

struct WorktreeInfo {
    std::string base;
    std::string branch;
    // The worktree root joined with the part of the requested path below it.
    std::filesystem::path path;
};

struct WorktreeError {
    enum class Kind {
        // git could not be run or did not create the worktree.
        process,
        // The path or the branch was refused.
        invalid_input,
        // A folder could not be created.
        io,
    };
    Kind kind = Kind::invalid_input;
    ProcessFailure failure;
    std::error_code error;
};

// `worktree_root` is `<data>/worktrees`: the creation is marked as pending in
// `<data>/pending-worktrees` first (git/pending_worktrees.h).
Result<WorktreeInfo, WorktreeError> add_git_worktree(const std::filesystem::path& repository,
                                                     const std::filesystem::path& worktree_root,
                                                     const WorktreeSpec& spec, const std::string& base,
                                                     const CancelFlag& cancel);

// `root` joined with `relative` when no ".." piece, no absolute path and no
// existing link along the way leads outside the root.
Result<std::filesystem::path, WorktreeError> resolve_path_under_root(const std::filesystem::path& root,
                                                                     const std::filesystem::path& relative);

// The name other subsystems know the same check by.
inline Result<std::filesystem::path, WorktreeError> resolve_path_in_root(const std::filesystem::path& root,
                                                                         const std::filesystem::path& relative)
{
    return resolve_path_under_root(root, relative);
}

// `base` joined with `relative`, normalised without touching the disk;
// refused when the result does not lie inside `base`.
Result<std::filesystem::path, WorktreeError> normalize_path_lexically(const std::filesystem::path& base,
                                                                      const std::filesystem::path& relative);

// "-" and the first 8 bytes of the id, or nothing without an id.
std::optional<std::string> short_id_suffix(const std::optional<std::string>& id);

// The first `count` bytes of `text`, cut back to a character boundary.
std::string byte_prefix_checked(std::string_view text, std::size_t count);

}  // namespace qm
