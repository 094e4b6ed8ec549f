#pragma once
// Carries everything a run changed in its worktree since its base commit
// (committed or not, tracked or untracked) into another worktree, without
// committing anything. Paths that the target changed too are compared by
// content and handled by a conflict strategy; all other paths travel in one
// binary patch that git checks and applies in the target.

#include "common/json/record.h"
#include "common/result.h"
#include "git/worktree.h"
#include "process/process.h"

#include <boost/describe/enum.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

enum class ConflictStrategy {
    // Nothing is transferred while any path conflicts.
    abort,
    // The target keeps its version of every conflicting path.
    keep_workspace,
    // Every conflicting path becomes the run's version and is staged.
    use_run,
};
BOOST_DESCRIBE_ENUM(ConflictStrategy, abort, keep_workspace, use_run)
template <>
struct EnumTraits<ConflictStrategy> {
    static constexpr NameStyle style = NameStyle::kebab;
};

struct WorktreeChangeSource {
    std::string id;
    std::string base_commit;
    std::string branch_name;
    std::filesystem::path worktree_path;
    std::optional<std::string> applied_at;
    std::optional<std::string> cleaned_at;
};

struct ApplyOutcome {
    // Ascending byte order.
    std::vector<std::string> conflicts;
    // "applied", "empty" or "conflicts".
    std::string outcome;
};

Result<ApplyOutcome, WorktreeError> apply_worktree_changes(const WorktreeChangeSource& source,
                                                           const std::filesystem::path& target_root,
                                                           ConflictStrategy strategy, const CancelFlag& cancel,
                                                           const std::optional<std::vector<std::string>>& selection);

// Every path with a staged, unstaged or untracked change.
Result<std::set<std::string>, WorktreeError> list_uncommitted_paths(const std::filesystem::path& root,
                                                                    const CancelFlag& cancel);

// Every path whose working-tree state differs from `base`, then the
// untracked ones; generated artifacts left out. Not sorted.
Result<std::vector<std::string>, WorktreeError> list_changed_paths_since(const std::filesystem::path& root,
                                                                         const std::string& base,
                                                                         const CancelFlag& cancel);

struct PartitionedPaths {
    std::vector<std::string> conflicts;
    std::vector<std::string> clean;
};

Result<PartitionedPaths, WorktreeError> partition_changed_paths(const std::filesystem::path& source_root,
                                                                const std::filesystem::path& target_root,
                                                                const std::set<std::string>& target_paths,
                                                                const std::vector<std::string>& paths);

// Both missing, two regular files with the same bytes, or two links with the
// same target. A final link is never followed.
Result<bool, WorktreeError> same_worktree_content(const std::filesystem::path& source_root,
                                                  const std::filesystem::path& target_root, std::string_view path);

Result<bool, WorktreeError> same_file_content(const std::filesystem::path& a, const std::filesystem::path& b);

// Makes the target's path equal to the source's: a missing source removes the
// target's entry; a link is copied as a link, never followed.
Result<void, WorktreeError> sync_worktree_path(const std::filesystem::path& source_root,
                                               const std::filesystem::path& target_root, std::string_view path);

// Copies a directory tree; links are copied as links, so nothing outside the
// source tree is ever read.
Result<void, WorktreeError> copy_dir_recursive(const std::filesystem::path& source,
                                               const std::filesystem::path& target);

// Not empty, not absolute, no NUL, no ".." piece ("." pieces accepted).
bool validate_git_relative_path(std::string_view path);

// The non-empty pieces between NUL bytes.
std::vector<std::string> split_nul_separated(std::string_view text);

// Equal bytes, or equal path pieces.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Each path as a literal pathspec (no glob or magic), in groups whose
// argument bytes stay well below the system's argument limit.
std::vector<std::vector<std::string>> literal_pathspec_groups(const std::vector<std::string>& paths);

}  // namespace qm
