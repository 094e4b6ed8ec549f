// The team run commands: start from a goal, cancel, blocked results (accept,
// retry), the review (confirm, reject with feedback), verification of a
// worker's run, the integration's diff and files, apply, the pull request,
// previews, clean-up and removal. A worker is an agent run: its review and
// diff are read through the agent run commands until the run views are
// shared.

import type { DesktopSnapshot } from "../document/api";
import type { ApplyResult, FoundryCheck, FoundryVerification, ReviewFile, RunDiff, RunPreview, RunReview } from "../runs/api";
import type { TeamRun } from "../teams/api";
import { call } from "../transport/command";
import type { TeamRunPullRequestReply } from "../transport/wire.generated";

export type { FoundryCheck, FoundryVerification, ReviewFile, RunDiff, RunPreview, RunReview, TeamRun };

/** A pull request's answer, its snapshot as the page shows it. */
export type PullRequestReply = Omit<TeamRunPullRequestReply, "snapshot"> & { snapshot: DesktopSnapshot };

export const teamRunsApi = {
  start: (teamId: string, workspaceId: string, prompt: string) =>
    call<"phase_seven_start_team_run", DesktopSnapshot>("phase_seven_start_team_run", { teamId, workspaceId, prompt }),
  cancel: (runId: string) => call<"phase_seven_cancel_team_run", DesktopSnapshot>("phase_seven_cancel_team_run", { runId }),
  cleanup: (runId: string) => call<"phase_seven_cleanup_team_run", DesktopSnapshot>("phase_seven_cleanup_team_run", { runId }),
  remove: (runId: string) => call<"phase_seven_remove_team_run", DesktopSnapshot>("phase_seven_remove_team_run", { runId }),
  acceptBlocked: (runId: string) => call<"phase_seven_accept_blocked_team_result", DesktopSnapshot>("phase_seven_accept_blocked_team_result", { runId }),
  retryBlocked: (runId: string) => call<"phase_seven_retry_blocked_team_run", DesktopSnapshot>("phase_seven_retry_blocked_team_run", { runId }),
  confirmReview: (runId: string) => call<"phase_seven_confirm_team_review", DesktopSnapshot>("phase_seven_confirm_team_review", { runId }),
  rejectReview: (runId: string, feedback: string) =>
    call<"phase_seven_reject_team_review", DesktopSnapshot>("phase_seven_reject_team_review", { runId, feedback }),
  apply: (runId: string) => call<"phase_seven_apply_team_run", ApplyResult>("phase_seven_apply_team_run", { runId }),
  review: (runId: string) => call("phase_seven_review_team_run", { runId }),
  diff: (runId: string, path: string) => call("phase_seven_get_team_run_diff", { runId, path }),
  /** One folder of the integration worktree, while the run awaits review or is ready to apply. */
  directory: (runId: string, relativePath: string) => call("phase_ten_list_team_run_directory", { runId, relativePath }),
  file: (runId: string, relativePath: string) => call("phase_seven_get_team_run_file", { runId, relativePath }),
  createPullRequest: (runId: string) =>
    call<"phase_seven_create_team_run_pull_request", PullRequestReply>("phase_seven_create_team_run_pull_request", { runId }),
  startPreview: (runId: string, taskPrompt: string, changedPaths: string[]) =>
    call<"phase_seven_start_team_run_preview", RunPreview>("phase_seven_start_team_run_preview", { runId, taskPrompt, changedPaths }),
  stopPreview: (runId: string) => call("phase_seven_stop_team_run_preview", { runId }),
  /** Verification of one worker's run. */
  runVerification: (workerRunId: string) =>
    call<"phase_seven_run_foundry_verification", DesktopSnapshot>("phase_seven_run_foundry_verification", { runId: workerRunId }),
  cancelVerification: (workerRunId: string) =>
    call<"phase_seven_cancel_foundry_verification", DesktopSnapshot>("phase_seven_cancel_foundry_verification", { runId: workerRunId }),
  /** A worker's own review and the diff of one of its files. */
  workerReview: (workerRunId: string) => call("phase_seven_review_agent_run", { runId: workerRunId }),
  workerDiff: (workerRunId: string, path: string) => call("phase_seven_get_agent_run_diff", { runId: workerRunId, path }),
};
