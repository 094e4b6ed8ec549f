// The team run actions. Runs themselves live in the snapshot (see the teams
// store, which keeps it fresh while a team screen is shown); the actions that
// answer with the snapshot go through it, the others answer with their own
// replies.

import { toasts } from "../base/toasts.svelte";
import { projects } from "../projects/store.svelte";
import { teams } from "../teams/store.svelte";
import type { DirectoryEntry, RunFile } from "../runs/api";
import { teamRunsApi } from "./api";

class TeamRunsStore {
  start(teamId: string, workspaceId: string, prompt: string) {
    return teams.command("The team run could not be started", () => teamRunsApi.start(teamId, workspaceId, prompt));
  }
  cancel(runId: string) {
    return teams.command("The team run could not be cancelled", () => teamRunsApi.cancel(runId));
  }
  cleanup(runId: string) {
    return teams.command("The team run could not be cleaned up", () => teamRunsApi.cleanup(runId));
  }
  remove(runId: string) {
    return teams.command("The team run could not be removed", () => teamRunsApi.remove(runId));
  }
  acceptBlocked(runId: string) {
    return teams.command("The blocked result could not be accepted", () => teamRunsApi.acceptBlocked(runId));
  }
  retryBlocked(runId: string) {
    return teams.command("The blocked run could not be retried", () => teamRunsApi.retryBlocked(runId));
  }
  confirmReview(runId: string) {
    return teams.command("The review could not be confirmed", () => teamRunsApi.confirmReview(runId));
  }
  rejectReview(runId: string, feedback: string) {
    return teams.command("The review could not be rejected", () => teamRunsApi.rejectReview(runId, feedback));
  }

  async apply(runId: string): Promise<string | null> {
    try {
      const reply = await teamRunsApi.apply(runId);
      projects.apply(reply.snapshot);
      return reply.conflicts?.length ? `${reply.outcome} (${reply.conflicts.length} conflicts)` : reply.outcome;
    } catch (error) {
      toasts.failure("The team run could not be applied", error);
      return null;
    }
  }

  /** One folder of the integration worktree; a failure is the caller's to show. */
  directory(runId: string, relativePath: string): Promise<DirectoryEntry[]> {
    return teamRunsApi.directory(runId, relativePath);
  }

  /** One file of the integration worktree; a failure is the caller's to show. */
  file(runId: string, relativePath: string): Promise<RunFile> {
    return teamRunsApi.file(runId, relativePath);
  }

  async createPullRequest(runId: string): Promise<{ number: number; url: string } | null> {
    try {
      const reply = await teamRunsApi.createPullRequest(runId);
      projects.apply(reply.snapshot);
      return reply.pullRequest;
    } catch (error) {
      toasts.failure("The pull request could not be created", error);
      return null;
    }
  }
}

export const teamRuns = new TeamRunsStore();
