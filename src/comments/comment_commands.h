/*
 * Declares the request records of the file comment commands and the handlers that take them. Each
 * record is described to Boost.Describe, which lets generic code walk its fields, and has a
 * RecordTraits specialization that tightens the defaults. A new field therefore needs two edits,
 * in the struct and in its describe list, at the same alphabetical place in both.
 */
#pragma once
// The six file comment commands: each reads its request record and hands it
// to one store operation; the reply is the thread, a list of them, or true.

#include "comments/comment_records.h"
#include "common/command_error.h"
#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class ApplicationState;

// Fields in alphabetical order of their keys: the order of the array form.
struct ListWorkspaceFileCommentsRequest {
    // The one optional field among these requests; the handler passes it on even when it holds no
    // value.
    std::optional<std::int64_t> limit;
    std::string relative_path;
    std::string workspace_id;
};
// The empty parentheses say that there are no base classes. A member left out of the list would be
// invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(ListWorkspaceFileCommentsRequest, (), (limit, relative_path, workspace_id))

struct CreateWorkspaceFileCommentRequest {
    CommentAnchor anchor;
    std::string body;
    std::string relative_path;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(CreateWorkspaceFileCommentRequest, (), (anchor, body, relative_path, workspace_id))

struct ReplyWorkspaceFileCommentRequest {
    std::string body;
    // Plain text in this record, with no parsing of the time on the way to the store.
    std::string expected_updated_at;
    std::string thread_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(ReplyWorkspaceFileCommentRequest, (), (body, expected_updated_at, thread_id, workspace_id))

struct SetWorkspaceFileCommentStatusRequest {
    std::string expected_updated_at;
    // Any string fits the type; is_comment_status knows "open" and "resolved".
    std::string status;
    std::string thread_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(SetWorkspaceFileCommentStatusRequest, (), (expected_updated_at, status, thread_id, workspace_id))

struct UpdateWorkspaceFileCommentAnchorRequest {
    CommentAnchor anchor;
    // Any string fits here too; is_comment_anchor_state knows "active", "stale" and "ambiguous".
    std::string anchor_state;
    // The matching words are those of is_comment_confidence, from "exact" down to "none".
    std::string confidence;
    std::string expected_updated_at;
    std::string thread_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(UpdateWorkspaceFileCommentAnchorRequest, (),
                      (anchor, anchor_state, confidence, expected_updated_at, thread_id, workspace_id))

struct WorkspaceFileCommentThreadRequest {
    // This record only identifies a thread and its expected time, with nothing to change, which is
    // all that the delete handler needs.
    std::string expected_updated_at;
    std::string thread_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(WorkspaceFileCommentThreadRequest, (), (expected_updated_at, thread_id, workspace_id))

template <>
struct RecordTraits<ListWorkspaceFileCommentsRequest> : DefaultRecordTraits {
    // Overrides the inherited default, so that a misspelt key is refused instead of being dropped
    // unnoticed. The other five requests set the same flag.
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<CreateWorkspaceFileCommentRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<ReplyWorkspaceFileCommentRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<SetWorkspaceFileCommentStatusRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<UpdateWorkspaceFileCommentAnchorRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<WorkspaceFileCommentThreadRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

Result<std::vector<WorkspaceFileCommentThread>, CommandError> list_workspace_file_comments(
    ApplicationState& state, const ListWorkspaceFileCommentsRequest& request);
Result<WorkspaceFileCommentThread, CommandError> create_workspace_file_comment(
    ApplicationState& state, const CreateWorkspaceFileCommentRequest& request);
Result<WorkspaceFileCommentThread, CommandError> reply_workspace_file_comment(
    ApplicationState& state, const ReplyWorkspaceFileCommentRequest& request);
Result<WorkspaceFileCommentThread, CommandError> set_workspace_file_comment_status(
    ApplicationState& state, const SetWorkspaceFileCommentStatusRequest& request);
Result<WorkspaceFileCommentThread, CommandError> update_workspace_file_comment_anchor(
    ApplicationState& state, const UpdateWorkspaceFileCommentAnchorRequest& request);
// The only handler whose reply is a bare bool, as no thread is left to send back.
Result<bool, CommandError> delete_workspace_file_comment(ApplicationState& state,
                                                         const WorkspaceFileCommentThreadRequest& request);

}  // namespace qm
