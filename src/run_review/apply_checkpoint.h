#pragma once
// The checkpoint taken before a run's changes reach the user's workspace.
// A checkpoint commit records the work tree; the user's index (what they had
// staged) is recorded beside it as a tree under a private ref, so that the
// state before the apply can be brought back exactly: work tree and index.

#include "common/result.h"
#include "git/checkpoints.h"
#include "git/git.h"

#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view CHECKPOINT_INDEX_REF_PREFIX = "refs/quillmarrow/checkpoint-index/";

// Refuses (before anything is written) an index that cannot be recorded, such
// as one in the middle of a merge with unmerged entries.
Result<GitCheckpoint, GitError> create_apply_checkpoint(const GitWorkspace& workspace, const std::string& label,
                                                        const CancelFlag& cancel);

// Puts the work tree and the index back as the checkpoint recorded them:
// files the checkpoint holds are written, files it does not hold (and that
// are not ignored) are removed, and the recorded index is read back. HEAD and
// the branch are not touched.
Result<void, GitError> restore_apply_checkpoint(const GitWorkspace& workspace, std::string_view checkpoint_id,
                                                const CancelFlag& cancel);

}  // namespace qm
