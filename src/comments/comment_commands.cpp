/*
 * Turns each file comment request into the argument of one store operation and returns that
 * operation's result unchanged, errors included. Nothing is checked or defaulted here. The braced
 * arguments are filled by position, and neighbouring values are often strings, so two swapped ones
 * would still compile.
 */
#include "comments/comment_commands.h"

#include "comments/comment_store.h"

namespace qm {

Result<std::vector<WorkspaceFileCommentThread>, CommandError> list_workspace_file_comments(
    ApplicationState& state, const ListWorkspaceFileCommentsRequest& request)
{
    // An empty limit is passed on empty; this layer sets no default and no cap.
    return list_file_comment_threads(state, {request.workspace_id, request.relative_path, request.limit});
}

Result<WorkspaceFileCommentThread, CommandError> create_workspace_file_comment(
    ApplicationState& state, const CreateWorkspaceFileCommentRequest& request)
{
    return create_file_comment_thread(state,
                                      {request.workspace_id, request.relative_path, request.anchor, request.body});
}

Result<WorkspaceFileCommentThread, CommandError> reply_workspace_file_comment(
    ApplicationState& state, const ReplyWorkspaceFileCommentRequest& request)
{
    // The expected time is handed over as text and is not compared here.
    return reply_to_file_comment_thread(state, {request.workspace_id, request.thread_id, request.body,
                                                request.expected_updated_at});
}

Result<WorkspaceFileCommentThread, CommandError> set_workspace_file_comment_status(
    ApplicationState& state, const SetWorkspaceFileCommentStatusRequest& request)
{
    // The status goes on as the caller wrote it, not yet matched against the known words.
    return set_file_comment_thread_status(state, {request.workspace_id, request.thread_id, request.status,
                                                  request.expected_updated_at});
}

Result<WorkspaceFileCommentThread, CommandError> update_workspace_file_comment_anchor(
    ApplicationState& state, const UpdateWorkspaceFileCommentAnchorRequest& request)
{
    // The last three values are all strings, so their order matters most here.
    return update_file_comment_thread_anchor(state,
                                             {request.workspace_id, request.thread_id, request.anchor,
                                              request.anchor_state, request.confidence, request.expected_updated_at});
}

Result<bool, CommandError> delete_workspace_file_comment(ApplicationState& state,
                                                         const WorkspaceFileCommentThreadRequest& request)
{
    return delete_file_comment_thread(state, {request.workspace_id, request.thread_id, request.expected_updated_at});
}

}  // namespace qm
