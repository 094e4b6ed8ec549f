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

}  // namespace qm
