#pragma once
// Commits in worktrees the application owns, under the application's own git
// identity so that the user's git configuration is never needed. Both return
// the commit HEAD names afterwards, whether or not a commit was made.

#include "common/result.h"
#include "process/process.h"

#include <filesystem>
#include <string>

namespace qm {

// git add -A, then commit_staged_changes.
Result<std::string, ProcessFailure> commit_all_changes(const std::filesystem::path& worktree,
                                                       const std::string& message, const CancelFlag& cancel);

// Commits what is staged, if anything; the message has its line breaks
// turned into spaces and is cut to 200 characters.
Result<std::string, ProcessFailure> commit_staged_changes(const std::filesystem::path& worktree,
                                                          const std::string& message, const CancelFlag& cancel);

// The one-line commit message the two above write.
std::string application_commit_message(const std::string& message);

}  // namespace qm
