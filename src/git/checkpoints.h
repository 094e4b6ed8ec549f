#pragma once
// Checkpoints: the whole work tree of a workspace's repository recorded as a
// commit under a private ref, without touching the user's index, HEAD,
// branches or files. The refs are the only record.

#include "common/json/record.h"
#include "common/result.h"
#include "git/git.h"
#include "git/git_status.h"

#include <boost/describe/class.hpp>

#include <array>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::string_view CHECKPOINT_REF_PREFIX = "refs/quillmarrow/checkpoints/";
inline constexpr std::string_view RESTORE_BRANCH_PREFIX = "quillmarrow/restore/";
inline constexpr std::size_t CHECKPOINT_LIST_LIMIT = 100;

enum class CheckpointReason { manual, pre_apply, pre_restore };
template <>
struct EnumTraits<CheckpointReason> {
    static constexpr NameStyle style = NameStyle::as_is;
    static constexpr std::array<std::string_view, 3> names() { return {"manual", "pre-apply", "pre-restore"}; }
};

std::string_view checkpoint_reason_name(CheckpointReason reason);
std::optional<CheckpointReason> parse_checkpoint_reason(std::string_view name);

struct GitCheckpoint {
    std::string commit;
    std::string created_at;
    std::string id;
    std::string label;
    std::string ref_name;
    std::string workspace_id;
    CheckpointReason reason = CheckpointReason::manual;
};
BOOST_DESCRIBE_STRUCT(GitCheckpoint, (), (commit, created_at, id, label, reason, ref_name, workspace_id))

// A private temporary folder holding one index file; removed with its
// content when the value goes.
class TemporaryGitIndex {
public:
    explicit TemporaryGitIndex(std::filesystem::path directory) : directory_(std::move(directory)) {}
    TemporaryGitIndex(TemporaryGitIndex&& other) noexcept : directory_(std::move(other.directory_))
    {
        other.directory_.clear();
    }
    TemporaryGitIndex& operator=(TemporaryGitIndex&&) = delete;
    ~TemporaryGitIndex();

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path index_file() const { return directory_ / "index"; }

private:
    std::filesystem::path directory_;
};

// Makes `<prefix>-<random>` under the scratch parent (common/scratch_folders.h)
// with mkdtemp: mode 0700 and never an existing folder.
Result<TemporaryGitIndex, GitError> create_temporary_git_index(std::string_view prefix);

// `refs/quillmarrow/checkpoints/<dashed label>_<reason>_<id>`, always a name
// that git accepts.
std::string checkpoint_ref_name(std::string_view label, CheckpointReason reason, std::string_view id);

// Records the work tree of the workspace's repository (all of it, also when
// the workspace is a subfolder) and returns the new checkpoint as listed.
Result<GitCheckpoint, GitError> create_git_checkpoint(const GitWorkspace& workspace, const std::string& label,
                                                      CheckpointReason reason, const CancelFlag& cancel);

// At most 100 checkpoints, newest first.
Result<std::vector<GitCheckpoint>, GitError> list_git_checkpoints(const GitWorkspace& workspace,
                                                                  const CancelFlag& cancel);

// The checkpoint whose id is exactly `id`, among all of the repository's.
Result<GitCheckpoint, GitError> find_git_checkpoint(const GitWorkspace& workspace, std::string_view id,
                                                    const CancelFlag& cancel);

// One line of the listing: ref name, object name, creator date and subject,
// separated by tabs.
std::optional<GitCheckpoint> parse_checkpoint_line(const GitWorkspace& workspace, std::string_view line);

// Preview and restore.

enum class CheckpointFileStatus { added, modified, deleted, renamed };
BOOST_DESCRIBE_ENUM(CheckpointFileStatus, added, modified, deleted, renamed)

struct CheckpointFileChange {
    std::string path;
    CheckpointFileStatus status = CheckpointFileStatus::modified;
};
BOOST_DESCRIBE_STRUCT(CheckpointFileChange, (), (path, status))

struct CheckpointPreview {
    GitCheckpoint checkpoint;
    std::vector<CheckpointFileChange> files;
};
BOOST_DESCRIBE_STRUCT(CheckpointPreview, (), (checkpoint, files))

// The files that differ between the checkpoint and the current work tree.
Result<CheckpointPreview, GitError> preview_git_checkpoint(const GitWorkspace& workspace,
                                                           std::string_view checkpoint_id, const CancelFlag& cancel);

// NUL-separated `git diff --name-status -z` output; a rename names the path
// in the current work tree.
std::vector<CheckpointFileChange> parse_checkpoint_diff(std::string_view output);

struct CheckpointRestore {
    std::string branch_name;
    GitCheckpoint checkpoint;
};

// Creates a branch under "quillmarrow/restore/" at the checkpoint's commit
// (the given name, or one made from the label; "-2", "-3", … when taken).
// HEAD, the index and the work tree stay as they are.
Result<CheckpointRestore, GitError> restore_git_checkpoint(const GitWorkspace& workspace,
                                                           std::string_view checkpoint_id,
                                                           const std::optional<std::string>& branch_name,
                                                           const CancelFlag& cancel);

// The label as a branch-name piece: lower-case ASCII, other characters "-",
// runs of dots collapsed, no leading "-" or ".", at most 48 characters.
std::string checkpoint_label_slug(std::string_view label);
std::string default_restore_branch_name(const GitCheckpoint& checkpoint);
bool validate_branch_name(std::string_view name);

}  // namespace qm
