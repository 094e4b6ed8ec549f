// The team run actions. Runs themselves live in the snapshot (see the teams
// store, which keeps it fresh while a team screen is shown); the actions that
// answer with the snapshot go through it, the others answer with their own
// replies.

import { attemptOr } from "../base/attempt";
import { outcomeText } from "../base/apply_outcome";
import { repositoryChanges } from "../base/repository_changes";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import { teams, type TeamsStore } from "../teams/store.svelte";
import type { DirectoryEntry, RunDiff, RunFile, RunPreview, RunReview } from "../runs/api";
import { teamRunsApi } from "./api";

/** What a TeamRunsStore works with; each defaults to the window's own. */
export interface TeamRunsStoreOptions {
  document?: DocumentStore;
  teams?: TeamsStore;
  api?: typeof teamRunsApi;
}

export class TeamRunsStore {
  private readonly document: DocumentStore;
  private readonly teams: TeamsStore;
  private readonly api: typeof teamRunsApi;

  constructor(options: TeamRunsStoreOptions = {}) {
    this.document = options.document ?? desktopDocument;
    this.teams = options.teams ?? teams;
    this.api = options.api ?? teamRunsApi;
  }

  start(teamId: string, workspaceId: string, prompt: string) {
    return this.teams.command("The team run could not be started", () => this.api.start(teamId, workspaceId, prompt));
  }
  cancel(runId: string) {
    return this.teams.command("The team run could not be cancelled", () => this.api.cancel(runId));
  }
  cleanup(runId: string) {
    return this.teams.command("The team run could not be cleaned up", () => this.api.cleanup(runId));
  }
  remove(runId: string) {
    return this.teams.command("The team run could not be removed", () => this.api.remove(runId));
  }
  acceptBlocked(runId: string) {
    return this.teams.command("The blocked result could not be accepted", () => this.api.acceptBlocked(runId));
  }
  retryBlocked(runId: string) {
    return this.teams.command("The blocked run could not be retried", () => this.api.retryBlocked(runId));
  }
  confirmReview(runId: string) {
    return this.teams.command("The review could not be confirmed", () => this.api.confirmReview(runId));
  }
  rejectReview(runId: string, feedback: string) {
    return this.teams.command("The review could not be rejected", () => this.api.rejectReview(runId, feedback));
  }

  async apply(runId: string): Promise<string | null> {
    return attemptOr(
      "The team run could not be applied",
      async () => {
        const reply = await this.api.apply(runId);
        this.document.apply(reply.snapshot);
        repositoryChanges.announce();
        return outcomeText(reply.outcome, reply.conflicts);
      },
      null,
    );
  }

  /** One folder of the integration worktree; a failure is the caller's to show. */
  directory(runId: string, relativePath: string): Promise<DirectoryEntry[]> {
    return this.api.directory(runId, relativePath);
  }

  /** One file of the integration worktree; a failure is the caller's to show. */
  file(runId: string, relativePath: string): Promise<RunFile> {
    return this.api.file(runId, relativePath);
  }

  /** The integration's changed files; a failure is the caller's to show. */
  review(runId: string): Promise<RunReview> {
    return this.api.review(runId);
  }

  /** The integration's diff of one file; a failure is the caller's to show. */
  diff(runId: string, path: string): Promise<RunDiff> {
    return this.api.diff(runId, path);
  }

  /** Starts a preview of the integration; a failure is the caller's to show. */
  startPreview(runId: string, taskPrompt: string, changedPaths: string[]): Promise<RunPreview> {
    return this.api.startPreview(runId, taskPrompt, changedPaths);
  }

  /** Stops the integration's preview; a failure is the caller's to show. */
  stopPreview(runId: string): Promise<null> {
    return this.api.stopPreview(runId);
  }

  async createPullRequest(runId: string): Promise<{ number: number; url: string } | null> {
    return attemptOr(
      "The pull request could not be created",
      async () => {
        const reply = await this.api.createPullRequest(runId);
        this.document.apply(reply.snapshot);
        return reply.pullRequest;
      },
      null,
    );
  }
}

export const teamRuns = new TeamRunsStore();
