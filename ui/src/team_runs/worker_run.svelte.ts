// One worker of a team run as its panel shows it: the worker's changes and
// one file's diff when asked for, and the verification it ran or runs.

import { attempt } from "../base/attempt";
import { desktopDocument } from "../document/store.svelte";
import { runs } from "../runs/store.svelte";
import { teamRunsApi, type FoundryVerification, type RunDiff, type RunReview } from "./api";
import type { AgentRun } from "../runs/api";

export class WorkerRunDetails {
  review = $state.raw<RunReview | null>(null);
  diff = $state.raw<RunDiff | null>(null);

  /** `runId` names the worker's run as the page has it now. */
  constructor(private readonly currentRunId: () => string) {}

  get runId(): string {
    return this.currentRunId();
  }

  /** The worker's agent run as the snapshot has it, with the rows the runs store read while the panel shows it. */
  get worker(): AgentRun | null {
    const run = runs.run(this.runId);
    return run ? runs.current(run) : null;
  }

  /** Has the worker's rows read and followed while the panel shows them; returns the release. */
  show(): () => void {
    return runs.show(this.runId);
  }

  get verification(): FoundryVerification | null {
    return this.worker?.verification ?? null;
  }

  async loadReview(): Promise<void> {
    await attempt("The worker's changes could not be read", async () => (this.review = await teamRunsApi.workerReview(this.runId)));
  }

  async showDiff(path: string): Promise<void> {
    await attempt("The diff could not be read", async () => (this.diff = await teamRunsApi.workerDiff(this.runId, path)));
  }

  // Both answer with the snapshot, whose worker run holds the verification as it now stands.
  async verify(): Promise<void> {
    await attempt("The verification could not be run", () => desktopDocument.showAnswer(() => teamRunsApi.runVerification(this.runId)));
  }

  async cancelVerification(): Promise<void> {
    await attempt("The verification could not be cancelled", () => desktopDocument.showAnswer(() => teamRunsApi.cancelVerification(this.runId)));
  }
}
