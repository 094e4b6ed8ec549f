// One worker of a team run as its panel shows it: the worker's changes and
// one file's diff when asked for, and the verification it ran or runs.

import { toasts } from "../base/toasts.svelte";
import { projects } from "../projects/store.svelte";
import { teamRunsApi, type FoundryVerification, type RunDiff, type RunReview, type WorkerRun } from "./api";

export class WorkerRunDetails {
  review = $state.raw<RunReview | null>(null);
  diff = $state.raw<RunDiff | null>(null);
  /** The verification this panel ran, newer than the snapshot's until the snapshot catches up. */
  private verificationRun = $state.raw<FoundryVerification | null>(null);

  /** `runId` names the worker's run as the page has it now. */
  constructor(private readonly currentRunId: () => string) {}

  get runId(): string {
    return this.currentRunId();
  }

  /** The worker's agent run as the snapshot has it. */
  get worker(): WorkerRun | null {
    for (const task of projects.snapshot?.tasks ?? []) for (const run of task.runs) if (run.id === this.runId) return run;
    return null;
  }

  get verification(): FoundryVerification | null {
    return this.verificationRun ?? this.worker?.verification ?? null;
  }

  async loadReview(): Promise<void> {
    try {
      this.review = await teamRunsApi.workerReview(this.runId);
    } catch (error) {
      toasts.failure("The worker's changes could not be read", error);
    }
  }

  async showDiff(path: string): Promise<void> {
    try {
      this.diff = await teamRunsApi.workerDiff(this.runId, path);
    } catch (error) {
      toasts.failure("The diff could not be read", error);
    }
  }

  async verify(): Promise<void> {
    try {
      this.verificationRun = await teamRunsApi.runVerification(this.runId);
    } catch (error) {
      toasts.failure("The verification could not be run", error);
    }
  }

  async cancelVerification(): Promise<void> {
    try {
      await teamRunsApi.cancelVerification(this.runId);
      this.verificationRun = null;
    } catch (error) {
      toasts.failure("The verification could not be cancelled", error);
    }
  }
}
