// The git commands of a workspace: status, a file's diff, staging, commit,
// pull and push, initialisation, and checkpoints. The commands that change
// the repository answer with the desktop snapshot.

import type { DesktopSnapshot } from "../document/api";
import { call } from "../transport/command";
import type {
  CheckpointPreview,
  GitCheckpoint,
  GitHubCommitIdentityRequest,
  RestoredGitCheckpoint,
  WorkspaceGitStatus as GitStatus,
} from "../transport/wire.generated";

export type { CheckpointPreview, GitCheckpoint, WorkspaceGitFileStatus as GitFileStatus, WorkspaceGitStatus as GitStatus } from "../transport/wire.generated";

export type GitHubCommitIdentity = GitHubCommitIdentityRequest;

// The diff keeps its narrower hand-written type: its status words travel as
// a plain string.
export interface FileDiff {
  diff: string;
  status: "clean" | "modified" | "untracked" | "unavailable";
}

/** A restore's answer; the back end carries its snapshot as a plain value, which is the desktop snapshot as the page shows it. */
export type CheckpointRestore = Omit<RestoredGitCheckpoint, "snapshot"> & { snapshot: DesktopSnapshot };

export const gitApi = {
  status: (workspaceId: string) => call<"phase_five_get_workspace_git_status", GitStatus>("phase_five_get_workspace_git_status", { workspaceId }),
  fileDiff: (workspaceId: string, relativePath: string) =>
    call<"phase_five_get_workspace_file_diff", FileDiff>("phase_five_get_workspace_file_diff", { workspaceId, relativePath }),
  initialize: (workspaceId: string) => call<"phase_five_initialize_workspace_git", DesktopSnapshot>("phase_five_initialize_workspace_git", { workspaceId }),
  stage: (workspaceId: string, paths: string[]) =>
    call<"phase_five_stage_workspace_git_files", DesktopSnapshot>("phase_five_stage_workspace_git_files", { workspaceId, paths }),
  unstage: (workspaceId: string, paths: string[]) =>
    call<"phase_five_unstage_workspace_git_files", DesktopSnapshot>("phase_five_unstage_workspace_git_files", { workspaceId, paths }),
  /** With a GitHub identity the commit is made under that login and its no-reply address, this once. */
  commit: (workspaceId: string, message: string, githubIdentity?: GitHubCommitIdentity) =>
    call<"phase_five_commit_workspace_git", DesktopSnapshot>("phase_five_commit_workspace_git", {
      workspaceId,
      message,
      ...(githubIdentity ? { githubIdentity } : {}),
    }),
  pull: (workspaceId: string) => call<"phase_five_pull_workspace_git", DesktopSnapshot>("phase_five_pull_workspace_git", { workspaceId }),
  push: (workspaceId: string) => call<"phase_five_push_workspace_git", DesktopSnapshot>("phase_five_push_workspace_git", { workspaceId }),
  createCheckpoint: (workspaceId: string, label: string) =>
    call<"phase_five_create_git_checkpoint", GitCheckpoint>("phase_five_create_git_checkpoint", { workspaceId, label }),
  listCheckpoints: (workspaceId: string) => call<"phase_five_list_git_checkpoints", GitCheckpoint[]>("phase_five_list_git_checkpoints", { workspaceId }),
  previewCheckpoint: (workspaceId: string, checkpointId: string) =>
    call<"phase_five_preview_git_checkpoint", CheckpointPreview>("phase_five_preview_git_checkpoint", { workspaceId, checkpointId }),
  restoreCheckpoint: (workspaceId: string, checkpointId: string) =>
    call<"phase_five_restore_git_checkpoint", CheckpointRestore>("phase_five_restore_git_checkpoint", { workspaceId, checkpointId }),
};
