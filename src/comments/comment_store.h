#pragma once
// The six operations on file comment threads. Each checks the workspace (and
// where needed the thread and the file on disk) without holding the store,
// then does its store work under the store lock; a change applies only while
// the thread's `updated_at` is still the one the caller last received.

#include "comments/comment_records.h"
#include "common/command_error.h"
#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

class ApplicationState;

struct ListFileCommentThreadsInput {
    std::string workspace_id;
    std::string relative_path;
    std::optional<std::int64_t> limit;
};

struct CreateFileCommentThreadInput {
    std::string workspace_id;
    std::string relative_path;
    CommentAnchor anchor;
    std::string body;
};

struct ReplyFileCommentThreadInput {
    std::string workspace_id;
    std::string thread_id;
    std::string body;
    std::string expected_updated_at;
};

struct SetFileCommentThreadStatusInput {
    std::string workspace_id;
    std::string thread_id;
    std::string status;
    std::string expected_updated_at;
};

struct UpdateFileCommentThreadAnchorInput {
    std::string workspace_id;
    std::string thread_id;
    CommentAnchor anchor;
    std::string anchor_state;
    std::string confidence;
    std::string expected_updated_at;
};

struct DeleteFileCommentThreadInput {
    std::string workspace_id;
    std::string thread_id;
    std::string expected_updated_at;
};

// Newest change first (ties: latest inserted first), 1 to 500 threads
// (500 when no limit is given). The file must exist and be readable.
Result<std::vector<WorkspaceFileCommentThread>, CommandError> list_file_comment_threads(
    const ApplicationState& state, const ListFileCommentThreadsInput& input);
// A new "open", "active", "exact" thread with the body as message 0; the
// anchor must name the same file and be computed on its current content.
Result<WorkspaceFileCommentThread, CommandError> create_file_comment_thread(const ApplicationState& state,
                                                                            const CreateFileCommentThreadInput& input);
Result<WorkspaceFileCommentThread, CommandError> reply_to_file_comment_thread(const ApplicationState& state,
                                                                              const ReplyFileCommentThreadInput& input);
Result<WorkspaceFileCommentThread, CommandError> set_file_comment_thread_status(
    const ApplicationState& state, const SetFileCommentThreadStatusInput& input);
// Replaces anchor, anchor state and confidence together; the file never changes.
Result<WorkspaceFileCommentThread, CommandError> update_file_comment_thread_anchor(
    const ApplicationState& state, const UpdateFileCommentThreadAnchorInput& input);
// True once the thread and its messages are gone.
Result<bool, CommandError> delete_file_comment_thread(const ApplicationState& state,
                                                      const DeleteFileCommentThreadInput& input);

// The revision (lower-case hexadecimal SHA-256) of the file at
// `relative_path` in the workspace folder, read through the workspace path
// resolver; none when it cannot be read.
std::optional<std::string> workspace_file_revision(const std::string& workspace_path, const std::string& relative_path);

}  // namespace qm
