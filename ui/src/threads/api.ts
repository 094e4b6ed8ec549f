// The workspace thread commands: a thread is one conversation with one agent,
// bound to a terminal tab of a workspace and working in a worktree of its
// own. Most commands answer with the thread and a page of its events.

import type { DesktopSnapshot } from "../document/api";
import type { RunPreview } from "../runs/api";
import { call } from "../transport/command";
import type {
  CreateWorkspaceThreadRequest,
  EditorContextRequest,
  ThreadConflictStrategy,
  ThreadPermissionMode,
  WorkspaceThreadApplyReply,
  WorkspaceThreadUndoReply,
} from "../transport/wire.generated";

export type { RunPreview };

export type {
  CreateWorkspaceThreadRequest as CreateThreadRequest,
  EditorContextReceipt,
  EditorContextRequest,
  GitCheckpoint as Checkpoint,
  RunReview as ThreadReview,
  RunReviewFile as ReviewFile,
  ThreadConflictStrategy as ConflictStrategy,
  ThreadPermissionMode,
  WorkspaceFileContent as FileContent,
  WorkspaceThread,
  WorkspaceThreadEvent as ThreadEvent,
  WorkspaceThreadFolder as ThreadFolder,
  WorkspaceThreadPage as ThreadPage,
  WorkspaceThreadStatus as ThreadStatus,
  /** The payload of "quillmarrow://workspace-thread-update". */
  WorkspaceThreadUpdate as ThreadUpdate,
} from "../transport/wire.generated";

/** The apply reply, its snapshot's workspaces as the page shows them; the checkpoints make the undo. */
export type ThreadApplyResult = Omit<WorkspaceThreadApplyReply, "snapshot"> & { snapshot: DesktopSnapshot };
export type ThreadUndoResult = Omit<WorkspaceThreadUndoReply, "snapshot"> & { snapshot: DesktopSnapshot };

export type ApprovalDecision = "accept" | "accept-for-session" | "decline" | "cancel";

export const threadsApi = {
  list: (workspaceId: string, tabId: string) => call("phase_eleven_list_workspace_threads", { workspaceId, tabId }),
  get: (threadId: string, beforeSequence?: number, limit?: number) => call("phase_eleven_get_workspace_thread", { threadId, beforeSequence, limit }),
  create: (request: CreateWorkspaceThreadRequest) => call("phase_eleven_create_workspace_thread", request),
  send: (threadId: string, message: string) => call("phase_eleven_send_workspace_thread_message", { threadId, message }),
  interrupt: (threadId: string) => call("phase_eleven_interrupt_workspace_thread", { threadId }),
  resolveApproval: (threadId: string, requestId: string, decision: ApprovalDecision) =>
    call("phase_eleven_resolve_workspace_thread_approval", { threadId, requestId, decision }),
  updateSettings: (threadId: string, model: string | null, effort: string | null, permissionMode: ThreadPermissionMode) =>
    call("phase_eleven_update_workspace_thread_settings", {
      threadId,
      model,
      effort,
      permissionMode,
    }),
  archive: (threadId: string) => call("phase_eleven_archive_workspace_thread", { threadId }),
  rename: (threadId: string, title: string) => call("phase_eleven_rename_workspace_thread", { threadId, title }),
  move: (threadId: string, folderId: string | null) => call("phase_eleven_move_workspace_thread", { threadId, folderId }),
  listFolders: (workspaceId: string) => call("phase_eleven_list_workspace_thread_folders", { workspaceId }),
  saveFolder: (workspaceId: string, name: string, id?: string) => call("phase_eleven_save_workspace_thread_folder", { workspaceId, name, id }),
  removeFolder: (id: string) => call("phase_eleven_remove_workspace_thread_folder", { id }),
  sendEditorContext: (request: EditorContextRequest) => call("phase_eleven_send_workspace_thread_editor_context", request),
  review: (threadId: string) => call("phase_eleven_review_workspace_thread", { threadId }),
  apply: (threadId: string, conflictStrategy: ThreadConflictStrategy, changedPaths?: string[]) =>
    call<"phase_eleven_apply_workspace_thread", ThreadApplyResult>("phase_eleven_apply_workspace_thread", { threadId, conflictStrategy, changedPaths }),
  undo: (threadId: string, preApplyCheckpointId: string, appliedCheckpointId: string) =>
    call<"phase_eleven_undo_workspace_thread_apply", ThreadUndoResult>("phase_eleven_undo_workspace_thread_apply", {
      threadId,
      preApplyCheckpointId,
      appliedCheckpointId,
    }),
  readFile: (threadId: string, relativePath: string) => call("phase_eleven_read_workspace_thread_file", { threadId, relativePath }),
  writeFile: (threadId: string, relativePath: string, content: string, expectedModifiedAt: number) =>
    call("phase_eleven_write_workspace_thread_file", {
      threadId,
      relativePath,
      content,
      expectedModifiedAt,
    }),
  /** A file of the thread's worktree; null when the thread deleted it. */
  readWorkspaceThreadFileOrNull: (threadId: string, relativePath: string) =>
    call("phase_eleven_read_workspace_thread_file", { threadId, relativePath }).catch(() => null),
  /** The workspace's own copy of a file: the other side of the thread's diff. */
  readWorkspaceFile: (workspaceId: string, relativePath: string) => call("phase_five_read_workspace_file", { workspaceId, relativePath }),
  startPreview: (threadId: string, taskPrompt: string, changedPaths: string[]) =>
    call("phase_eleven_start_workspace_thread_preview", { threadId, taskPrompt, changedPaths }),
  stopPreview: (threadId: string) => call("phase_eleven_stop_workspace_thread_preview", { threadId }),
};
