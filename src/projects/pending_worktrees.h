#pragma once
// The start-up settling of pending worktrees (git/pending_worktrees.h)
// against the store: a folder counts as recorded when a workspace, an agent
// run, a team run's integration or a thread holds it.

#include "git/pending_worktrees.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace qm {

class Database;

// Whether some row of the store names `folder` (as given, or in its canonical
// form when it exists).
Result<bool, std::string> store_holds_worktree(Database& database, const std::string& folder);

// Settles the marks a crashed run left; how many worktrees were removed.
std::size_t settle_pending_worktrees(const std::filesystem::path& data_directory, Database& database);

// Removes the empty folders under `<data>/worktrees` that kills leave and no
// row names: the folders of worktrees (three levels down) and the folders
// that hold them; how many went. Nothing inside a worktree is looked at,
// nothing with content goes, and links are never followed.
std::size_t remove_unowned_empty_worktree_folders(const std::filesystem::path& data_directory, Database& database);

}  // namespace qm
