#pragma once
// Worktrees whose creation has begun and whose workspace is not stored yet.
// A mark (a file in `<data>/pending-worktrees`) is written before git makes
// the worktree and removed once the creation has ended either way; only a
// crash in between leaves it. At the next start each left mark is settled:
// when a workspace row holds its folder, the creation had finished and the
// mark just goes; otherwise the worktree and its new branch are removed, so
// that the same name can be asked for again.

#include "common/result.h"

#include <filesystem>
#include <string>

namespace qm {

class Database;

struct PendingWorktree {
    std::string repository;
    std::string folder;
    std::string branch;
};

// Removes its mark when it goes.
class PendingWorktreeMark {
public:
    PendingWorktreeMark() = default;
    explicit PendingWorktreeMark(std::filesystem::path file) : file_(std::move(file)) {}
    ~PendingWorktreeMark();
    PendingWorktreeMark(PendingWorktreeMark&& other) noexcept : file_(std::move(other.file_)) { other.file_.clear(); }
    PendingWorktreeMark& operator=(PendingWorktreeMark&&) = delete;
    PendingWorktreeMark(const PendingWorktreeMark&) = delete;
    PendingWorktreeMark& operator=(const PendingWorktreeMark&) = delete;

private:
    std::filesystem::path file_;
};

// Writes the mark of one creation; the error text when it cannot be written.
Result<PendingWorktreeMark, std::string> mark_pending_worktree(const std::filesystem::path& data_directory,
                                                               const PendingWorktree& worktree);

// Settles the marks a crashed run left; how many worktrees were removed.
std::size_t settle_pending_worktrees(const std::filesystem::path& data_directory, Database& database);

}  // namespace qm
