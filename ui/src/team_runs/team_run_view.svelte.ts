// A team run as its screen shows it: what its state allows, the decisions
// asked of the user, the integration's changes and diff, apply, pull
// request and preview. One action runs at a time.

import { agentsOf } from "../agents/api";
import type { GlyphName } from "../base/Glyph.svelte";
import { toasts } from "../base/toasts.svelte";
import { projects } from "../projects/store.svelte";
import { teams } from "../teams/store.svelte";
import { teamRunsApi, type RunDiff, type RunPreview, type RunReview, type TeamRun } from "./api";
import { teamRuns } from "./store.svelte";
import { waves } from "./waves";

const FINISHED = ["completed", "failed", "cancelled"];

/** What the screen of a team run shows for its state, part by part. */
export interface TeamRunParts {
  /** Cancel, while the run has not finished. */
  cancel: boolean;
  /** Clean up and remove, once nothing more runs. */
  cleanUp: boolean;
  /** Only "plan again", for a run whose planning failed before any plan. */
  planningFailed: boolean;
  planning: boolean;
  /** The plan's waves with approve and revise. */
  plan: boolean;
  /** The work items' lanes, once there are work items. */
  lanes: boolean;
  /** Accept what finished, or retry. */
  blocked: boolean;
  /** Confirm or reject the integrated result. */
  review: boolean;
  /** The integration's changes, files and preview, once it has a folder. */
  changes: boolean;
  apply: boolean;
  pullRequest: boolean;
  /** The orchestrator conversation, while the run has not finished. */
  chat: boolean;
}

export function teamRunParts(run: TeamRun): TeamRunParts {
  const finished = FINISHED.includes(run.status);
  return {
    cancel: !finished,
    cleanUp: finished || run.status === "blocked" || run.status === "ready-to-apply",
    planningFailed: run.status === "failed" && !run.plan && run.workItems.length === 0,
    planning: run.status === "planning",
    plan: run.status === "awaiting-approval" && Boolean(run.plan),
    lanes: run.workItems.length > 0,
    blocked: run.status === "blocked",
    review: run.status === "awaiting-review",
    changes: run.integrationWorktreePath !== null,
    apply: run.status === "ready-to-apply",
    pullRequest: (run.status === "ready-to-apply" || run.status === "completed") && Boolean(run.team.github?.enabled),
    chat: !finished,
  };
}

const ITEM_GLYPHS: Record<string, GlyphName> = {
  queued: "off",
  running: "busy",
  completed: "done",
  failed: "failed",
  blocked: "warning",
  cancelled: "stopped",
};

/** The icon beside a work item's status word; none for a status it does not know. */
export const itemGlyph = (status: string): GlyphName | null => ITEM_GLYPHS[status] ?? null;

export class TeamRunState {
  note = $state("");
  rejection = $state("");
  confirmRemove = $state(false);
  review = $state.raw<RunReview | null>(null);
  diff = $state.raw<RunDiff | null>(null);
  outcome = $state<string | null>(null);
  pullRequest = $state.raw<{ number: number; url: string } | null>(null);
  preview = $state.raw<RunPreview | null>(null);
  busy = $state(false);

  readonly run = $derived.by((): TeamRun | undefined => teams.run(this.runId));
  readonly planWaves = $derived(this.run?.plan ? waves(this.run.plan.items) : []);
  readonly workWaves = $derived(this.run ? waves(this.run.workItems) : []);
  readonly parts = $derived(this.run ? teamRunParts(this.run) : null);
  /** A revision note says what should change in a few words at least. */
  readonly canRevise = $derived(!this.busy && this.note.trim().length >= 3);
  readonly canReject = $derived(!this.busy && this.rejection.trim().length > 0);
  // The back end's sentence for a failed orchestrator names no cause; a lead
  // whose agent program is not installed is one the catalogue can name.
  readonly missingLead = $derived.by(() => {
    const lead = this.run?.team.members.find((member) => member.role === "orchestrator");
    const agent = agentsOf(projects.snapshot).find((entry) => entry.id === lead?.agent);
    return lead && agent?.availability === "missing" ? { member: lead.name, agent: agent.name } : null;
  });

  constructor(
    readonly runId: string,
    private readonly onRetried?: (runId: string) => void,
  ) {}

  memberName(id: string): string {
    return this.run?.team.members.find((member) => member.id === id)?.name ?? id;
  }

  cancel(): Promise<void> {
    return this.act(() => teamRuns.cancel(this.runId));
  }

  cleanup(): Promise<void> {
    return this.act(() => teamRuns.cleanup(this.runId));
  }

  remove(): Promise<void> {
    return this.act(() => teamRuns.remove(this.runId));
  }

  approvePlan(): Promise<void> {
    return this.act(() => teams.approvePlan(this.runId));
  }

  acceptBlocked(): Promise<void> {
    return this.act(() => teamRuns.acceptBlocked(this.runId));
  }

  retryBlocked(): Promise<void> {
    return this.act(() => teamRuns.retryBlocked(this.runId));
  }

  confirmReview(): Promise<void> {
    return this.act(() => teamRuns.confirmReview(this.runId));
  }

  revisePlan(): Promise<void> {
    return this.act(async () => {
      if (await teams.revisePlan(this.runId, this.note)) this.note = "";
    });
  }

  rejectReview(): Promise<void> {
    return this.act(async () => {
      if (await teamRuns.rejectReview(this.runId, this.rejection)) this.rejection = "";
    });
  }

  /** Starts the same prompt again; the new run is handed to whoever shows runs. */
  planAgain(): Promise<void> {
    return this.act(async () => {
      const run = this.run;
      if (!run) return;
      const before = new Set(teams.runs.map((candidate) => candidate.id));
      if (await teamRuns.start(run.teamId, run.workspaceId, run.prompt)) {
        const fresh = teams.runs.find((candidate) => !before.has(candidate.id));
        if (fresh) this.onRetried?.(fresh.id);
      }
    });
  }

  apply(): Promise<void> {
    return this.act(async () => {
      const result = await teamRuns.apply(this.runId);
      if (result) this.outcome = `Apply: ${result}`;
    });
  }

  createPullRequest(): Promise<void> {
    return this.act(async () => {
      this.pullRequest = await teamRuns.createPullRequest(this.runId);
    });
  }

  async loadReview(): Promise<void> {
    try {
      this.review = await teamRunsApi.review(this.runId);
    } catch (error) {
      toasts.failure("The team run's changes could not be read", error);
    }
  }

  async showDiff(path: string): Promise<void> {
    try {
      this.diff = await teamRunsApi.diff(this.runId, path);
    } catch (error) {
      toasts.failure("The diff could not be read", error);
    }
  }

  async startPreview(): Promise<void> {
    try {
      const files = (this.review?.files ?? []).map((file) => file.path);
      this.preview = await teamRunsApi.startPreview(this.runId, this.run?.prompt ?? "", files);
    } catch (error) {
      toasts.failure("The preview could not be started", error);
    }
  }

  async stopPreview(): Promise<void> {
    try {
      await teamRunsApi.stopPreview(this.runId);
      this.preview = null;
    } catch (error) {
      toasts.failure("The preview could not be stopped", error);
    }
  }

  private async act(action: () => Promise<unknown>): Promise<void> {
    this.busy = true;
    try {
      await action();
    } finally {
      this.busy = false;
    }
  }
}
