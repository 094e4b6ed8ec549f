#pragma once
// Worktrees whose creation has begun and whose owner (a workspace, a run, a
// team run or a thread) is not stored yet. A mark (a file in
// `<data>/pending-worktrees`) is written before git makes the worktree. A
// workspace creation removes its mark once it has ended either way; the
// worktrees of runs and threads keep theirs until the next start. At each
// start every mark is settled: when the store holds its folder, the creation
// had finished and the mark just goes; otherwise the worktree and its new
// branch are removed, so that nothing of a killed creation is left and the
// same name can be asked for again.

#include "common/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace qm {

struct PendingWorktree {
    std::string repository;
    std::string folder;
    std::string branch;
};

// Removes its mark when it goes, unless kept.
class PendingWorktreeMark {
public:
    PendingWorktreeMark() = default;
    explicit PendingWorktreeMark(std::filesystem::path file) : file_(std::move(file)) {}
    ~PendingWorktreeMark();
    PendingWorktreeMark(PendingWorktreeMark&& other) noexcept : file_(std::move(other.file_)) { other.file_.clear(); }
    PendingWorktreeMark& operator=(PendingWorktreeMark&&) = delete;
    PendingWorktreeMark(const PendingWorktreeMark&) = delete;
    PendingWorktreeMark& operator=(const PendingWorktreeMark&) = delete;

    // The mark stays for the next start to settle.
    void keep() { file_.clear(); }

private:
    std::filesystem::path file_;
};

// `<data>/pending-worktrees`.
std::filesystem::path pending_worktree_marks_folder(const std::filesystem::path& data_directory);

// Writes the mark of one creation; the error text when it cannot be written.
Result<PendingWorktreeMark, std::string> mark_pending_worktree(const std::filesystem::path& data_directory,
                                                               const PendingWorktree& worktree);

// Whether the store holds `folder` as the folder of something; an error text
// when the store cannot say.
using WorktreeRecorded = std::function<Result<bool, std::string>(const std::string& folder)>;

// Settles the marks an earlier run left; how many worktrees were removed. A
// mark whose folder the store cannot check is kept for the next start. The
// temporaries of marks whose writing a kill cut short go too.
std::size_t settle_pending_worktrees(const std::filesystem::path& data_directory, const WorktreeRecorded& recorded);

}  // namespace qm
