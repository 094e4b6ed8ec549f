// Review comments pinned to lines of workspace files: threads with their
// messages, each change guarded by the thread's last update time.

import { invoke } from "../transport/bridge";
import type { CommentAnchor } from "../transport/wire.generated";

/** Where a thread sits; the fingerprints are computed by anchors.ts. */
export type { CommentAnchor } from "../transport/wire.generated";

export type AnchorState = "active" | "stale" | "ambiguous";
export type Confidence = "exact" | "high" | "medium" | "low" | "none";

// The thread and message types stay narrower than the generated ones: their
// closed sets of words travel as plain strings.
export interface CommentMessage {
  author: "user" | "assistant" | "system";
  body: string;
  createdAt: string;
  id: string;
  sequence: number;
  threadId: string;
}

export interface CommentThread {
  anchor: CommentAnchor;
  anchorState: AnchorState;
  confidence: Confidence;
  createdAt: string;
  id: string;
  messages: CommentMessage[];
  relativePath: string;
  status: "open" | "resolved";
  updatedAt: string;
  workspaceId: string;
}

const call = <T>(command: string, request: object) => invoke<T>(command, { request });

export const commentsApi = {
  list: (workspaceId: string, relativePath: string) => call<CommentThread[]>("phase_eleven_list_workspace_file_comments", { workspaceId, relativePath }),
  create: (workspaceId: string, relativePath: string, anchor: CommentAnchor, body: string) =>
    call<CommentThread>("phase_eleven_create_workspace_file_comment", { workspaceId, relativePath, anchor, body }),
  reply: (thread: CommentThread, body: string) =>
    call<CommentThread>("phase_eleven_reply_workspace_file_comment", {
      workspaceId: thread.workspaceId,
      threadId: thread.id,
      expectedUpdatedAt: thread.updatedAt,
      body,
    }),
  setStatus: (thread: CommentThread, status: CommentThread["status"]) =>
    call<CommentThread>("phase_eleven_set_workspace_file_comment_status", {
      workspaceId: thread.workspaceId,
      threadId: thread.id,
      expectedUpdatedAt: thread.updatedAt,
      status,
    }),
  updateAnchor: (thread: CommentThread, anchor: CommentAnchor, anchorState: AnchorState, confidence: Confidence) =>
    call<CommentThread>("phase_eleven_update_workspace_file_comment_anchor", {
      workspaceId: thread.workspaceId,
      threadId: thread.id,
      expectedUpdatedAt: thread.updatedAt,
      anchor,
      anchorState,
      confidence,
    }),
  remove: (thread: CommentThread) =>
    call<boolean>("phase_eleven_delete_workspace_file_comment", {
      workspaceId: thread.workspaceId,
      threadId: thread.id,
      expectedUpdatedAt: thread.updatedAt,
    }),
};
