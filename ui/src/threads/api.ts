// The workspace thread commands: a thread is one conversation with one agent,
// bound to a terminal tab of a workspace and working in a worktree of its
// own. Most commands answer with the thread and a page of its events.

import type { RunPreview } from "../runs/api";
import { call } from "../transport/command";
import type {
  CreateWorkspaceThreadRequest,
  EditorContextRequest,
  ThreadConflictStrategy,
  ThreadPermissionMode,
  WorkspaceFileContent,
} from "../transport/wire.generated";

export type { RunPreview };

export type ThreadStatus = "idle" | "starting" | "running" | "waiting-input" | "failed" | "stopped" | "archived";
export type ApprovalDecision = "accept" | "accept-for-session" | "decline" | "cancel";

export interface WorkspaceThread {
  needsInput: boolean;
  agent: unknown;
  appliedAt: string | null;
  archivedAt: string | null;
  baseCommit: string;
  branchName: string;
  createdAt: string;
  effort: string | null;
  folderId: string | null;
  id: string;
  lastError: string | null;
  lastEventSequence: number;
  model: string | null;
  permissionMode: ThreadPermissionMode;
  providerId: string | null;
  providerSessionId: string | null;
  status: ThreadStatus;
  tabId: string;
  title: string;
  unread: boolean;
  updatedAt: string;
  workspaceId: string;
  worktreePath: string;
}

export interface ThreadEvent {
  id: string;
  itemId: string | null;
  kind: string;
  occurredAt: string;
  payload: Record<string, unknown>;
  role: string | null;
  sequence: number;
  status: string | null;
  text: string | null;
  threadId: string;
  title: string | null;
  turnId: string | null;
}

export interface ThreadPage {
  events: ThreadEvent[];
  nextBeforeSequence: number | null;
  thread: WorkspaceThread;
}

/** The payload of "quillmarrow://workspace-thread-update". */
export interface ThreadUpdate {
  thread: WorkspaceThread;
  events: ThreadEvent[];
}

export interface ThreadFolder {
  createdAt: string;
  id: string;
  name: string;
  position: number;
  updatedAt: string;
  workspaceId: string;
}

export interface ReviewFile {
  additions: number | null;
  binary: boolean;
  deletions: number | null;
  path: string;
  status: string;
}

export interface ThreadReview {
  baseCommit: string;
  branchName: string;
  canApply: boolean;
  files: ReviewFile[];
  runId: string;
  totalAdditions: number;
  totalDeletions: number;
}

export interface Checkpoint {
  id: string;
  [member: string]: unknown;
}

/** The apply reply; `outcome` says what happened, the checkpoints make the undo. */
export interface ThreadApplyResult {
  outcome: string;
  checkpoint?: Checkpoint | null;
  appliedCheckpoint?: Checkpoint | null;
  conflicts?: unknown[];
  [member: string]: unknown;
}

export interface ThreadUndoResult {
  outcome: string;
  [member: string]: unknown;
}

export type FileContent = WorkspaceFileContent;

export type { CreateWorkspaceThreadRequest as CreateThreadRequest, EditorContextRequest, ThreadConflictStrategy as ConflictStrategy, ThreadPermissionMode };

/** What the editor context command answers: the request as taken, and the policy of the turn. */
export interface EditorContextReceipt {
  action: string;
  effectivePolicy: "read-only" | "workspace-write";
  relativePath: string;
  threadId: string;
  [member: string]: unknown;
}

export const threadsApi = {
  list: (workspaceId: string, tabId: string) =>
    call<"phase_eleven_list_workspace_threads", WorkspaceThread[]>("phase_eleven_list_workspace_threads", { workspaceId, tabId }),
  get: (threadId: string, beforeSequence?: number, limit?: number) =>
    call<"phase_eleven_get_workspace_thread", ThreadPage>("phase_eleven_get_workspace_thread", { threadId, beforeSequence, limit }),
  create: (request: CreateWorkspaceThreadRequest) => call<"phase_eleven_create_workspace_thread", ThreadPage>("phase_eleven_create_workspace_thread", request),
  send: (threadId: string, message: string) =>
    call<"phase_eleven_send_workspace_thread_message", ThreadPage>("phase_eleven_send_workspace_thread_message", { threadId, message }),
  interrupt: (threadId: string) => call<"phase_eleven_interrupt_workspace_thread", ThreadPage>("phase_eleven_interrupt_workspace_thread", { threadId }),
  resolveApproval: (threadId: string, requestId: string, decision: ApprovalDecision) =>
    call<"phase_eleven_resolve_workspace_thread_approval", ThreadPage>("phase_eleven_resolve_workspace_thread_approval", { threadId, requestId, decision }),
  updateSettings: (threadId: string, model: string | null, effort: string | null, permissionMode: ThreadPermissionMode) =>
    call<"phase_eleven_update_workspace_thread_settings", ThreadPage>("phase_eleven_update_workspace_thread_settings", {
      threadId,
      model,
      effort,
      permissionMode,
    }),
  archive: (threadId: string) => call<"phase_eleven_archive_workspace_thread", ThreadPage>("phase_eleven_archive_workspace_thread", { threadId }),
  rename: (threadId: string, title: string) =>
    call<"phase_eleven_rename_workspace_thread", WorkspaceThread>("phase_eleven_rename_workspace_thread", { threadId, title }),
  move: (threadId: string, folderId: string | null) =>
    call<"phase_eleven_move_workspace_thread", WorkspaceThread>("phase_eleven_move_workspace_thread", { threadId, folderId }),
  listFolders: (workspaceId: string) =>
    call<"phase_eleven_list_workspace_thread_folders", ThreadFolder[]>("phase_eleven_list_workspace_thread_folders", { workspaceId }),
  saveFolder: (workspaceId: string, name: string, id?: string) =>
    call<"phase_eleven_save_workspace_thread_folder", ThreadFolder[]>("phase_eleven_save_workspace_thread_folder", { workspaceId, name, id }),
  removeFolder: (id: string) => call<"phase_eleven_remove_workspace_thread_folder", ThreadFolder[]>("phase_eleven_remove_workspace_thread_folder", { id }),
  sendEditorContext: (request: EditorContextRequest) =>
    call<"phase_eleven_send_workspace_thread_editor_context", EditorContextReceipt>("phase_eleven_send_workspace_thread_editor_context", request),
  review: (threadId: string) => call<"phase_eleven_review_workspace_thread", ThreadReview>("phase_eleven_review_workspace_thread", { threadId }),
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
    call<"phase_eleven_start_workspace_thread_preview", RunPreview>("phase_eleven_start_workspace_thread_preview", { threadId, taskPrompt, changedPaths }),
  stopPreview: (threadId: string) => call("phase_eleven_stop_workspace_thread_preview", { threadId }),
};
