// The git commands of a workspace: status, a file's diff, staging, commit,
// pull and push, initialisation, and checkpoints. The commands that change
// the repository answer with the desktop snapshot.

import type { DesktopSnapshot } from "../projects/api";
import { call } from "../transport/command";
import type { GitHubCommitIdentityRequest } from "../transport/wire.generated";

export interface GitFileStatus {
  /** git's X column: " ", "M", "A", "D", "R", "C", "U" or "?". */
  indexStatus: string;
  path: string;
  staged: boolean;
  /** git's Y column. */
  workingTreeStatus: string;
}

export interface GitStatus {
  ahead: number;
  behind: number;
  branch: string;
  files: GitFileStatus[];
  hasRemote: boolean;
  hasUpstream: boolean;
  headCommit: string;
  isRepository: boolean;
  remoteName: string | null;
  remoteUrl: string | null;
  stagedCount: number;
  unstagedCount: number;
  untrackedCount: number;
}

export type GitHubCommitIdentity = GitHubCommitIdentityRequest;

export interface FileDiff {
  diff: string;
  status: "clean" | "modified" | "untracked" | "unavailable";
}

export interface GitCheckpoint {
  commit: string;
  createdAt: string;
  id: string;
  label: string;
  reason: "manual" | "pre-apply" | "pre-restore";
  refName: string;
  workspaceId: string;
}

export interface CheckpointPreview {
  checkpoint: GitCheckpoint;
  files: { path: string; status: "added" | "modified" | "deleted" | "renamed" }[];
}

export interface CheckpointRestore {
  branchName: string;
  checkpoint: GitCheckpoint;
  snapshot: DesktopSnapshot;
}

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
