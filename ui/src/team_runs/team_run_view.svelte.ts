// A team run as its screen shows it: what its state allows, the decisions
// asked of the user, the integration's changes and diff, apply, pull
// request and preview. One action runs at a time.

import { agentsOf } from "../agents/api";
import { attempt } from "../base/attempt";
import type { GlyphName } from "../base/Glyph.svelte";
import { toasts, type Toasts } from "../base/toasts.svelte";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import { teams, type TeamsStore } from "../teams/store.svelte";
import type { RunDiff, RunPreview, RunReview, TeamRun } from "./api";
import { PlanDraft, samePlan } from "./plan_draft.svelte";
import { teamRuns, type TeamRunsStore } from "./store.svelte";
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
  /** The integration folder's files: listed only while the result is reviewed or waits to be applied. */
  integrationFiles: boolean;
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
    integrationFiles: run.integrationWorktreePath !== null && (run.status === "awaiting-review" || run.status === "ready-to-apply"),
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

/** What a TeamRunState works with; each store defaults to the window's own. */
export interface TeamRunStateOptions {
  teams?: TeamsStore;
  teamRuns?: TeamRunsStore;
  document?: DocumentStore;
  toasts?: Pick<Toasts, "failure">;
  /** Told of the new run when the same prompt is started again. */
  onRetried?: (runId: string) => void;
}

export class TeamRunState {
  private readonly teams: TeamsStore;
  private readonly teamRuns: TeamRunsStore;
  private readonly document: DocumentStore;
  private readonly toasts: Pick<Toasts, "failure">;
  private readonly onRetried: ((runId: string) => void) | undefined;

  note = $state("");
  rejection = $state("");
  confirmRemove = $state(false);
  review = $state.raw<RunReview | null>(null);
  diff = $state.raw<RunDiff | null>(null);
  outcome = $state<string | null>(null);
  pullRequest = $state.raw<{ number: number; url: string } | null>(null);
  preview = $state.raw<RunPreview | null>(null);
  #busy = $state(false);
  get busy() {
    return this.#busy;
  }
  private edits = $state<PlanDraft | null>(null);
  /** Why the last approval was refused; cleared by the next try. */
  refusal = $state<string | null>(null);

  readonly run = $derived.by((): TeamRun | undefined => this.teams.run(this.runId));
  readonly planWaves = $derived(this.run?.plan ? waves(this.run.plan.items) : []);
  readonly workWaves = $derived(this.run ? waves(this.run.workItems) : []);
  readonly parts = $derived(this.run ? teamRunParts(this.run) : null);
  /**
   * The user's edit of the proposed plan, while the plan is being edited.
   * Edits of a plan the run no longer proposes (revised meanwhile, from the
   * phone say) are not shown over the new one.
   */
  readonly draft = $derived(this.edits && samePlan(this.edits.proposed, this.run?.plan) ? this.edits : null);
  /** A revision note says what should change in a few words at least. */
  readonly canRevise = $derived(!this.busy && this.note.trim().length >= 3);
  readonly canReject = $derived(!this.busy && this.rejection.trim().length > 0);
  // The back end's sentence for a failed orchestrator names no cause; a lead
  // whose agent program is not installed is one the catalogue can name.
  readonly missingLead = $derived.by(() => {
    const lead = this.run?.team.members.find((member) => member.role === "orchestrator");
    const agent = agentsOf(this.document.snapshot).find((entry) => entry.id === lead?.agent);
    return lead && agent?.availability === "missing" ? { member: lead.name, agent: agent.name } : null;
  });

  constructor(
    readonly runId: string,
    options: TeamRunStateOptions = {},
  ) {
    this.teams = options.teams ?? teams;
    this.teamRuns = options.teamRuns ?? teamRuns;
    this.document = options.document ?? desktopDocument;
    this.toasts = options.toasts ?? toasts;
    this.onRetried = options.onRetried;
  }

  memberName(id: string): string {
    return this.run?.team.members.find((member) => member.id === id)?.name ?? id;
  }

  cancel(): Promise<void> {
    return this.act(() => this.teamRuns.cancel(this.runId));
  }

  cleanup(): Promise<void> {
    return this.act(() => this.teamRuns.cleanup(this.runId));
  }

  remove(): Promise<void> {
    return this.act(() => this.teamRuns.remove(this.runId));
  }

  /** The team's enabled workers, those a work item may be given to. */
  get workers(): { id: string; name: string }[] {
    return (this.run?.team.members ?? []).filter((member) => member.role === "worker" && member.enabled);
  }

  /** Starts editing the proposed plan. */
  editPlan(): void {
    const plan = this.run?.plan;
    if (!plan) return;
    this.edits = new PlanDraft(
      plan,
      this.workers.map((worker) => worker.id),
    );
    this.refusal = null;
  }

  discardEdits(): void {
    this.edits = null;
    this.refusal = null;
  }

  /** Approves the edited plan, or the proposed one when nothing was changed; a refused plan keeps its edits. */
  approvePlan(): Promise<void> {
    return this.act(async () => {
      const plan = this.draft?.edited ? this.draft.toPlan() : null;
      this.refusal = await this.teams.approvePlan(this.runId, plan);
      if (this.refusal === null) this.edits = null;
    });
  }

  acceptBlocked(): Promise<void> {
    return this.act(() => this.teamRuns.acceptBlocked(this.runId));
  }

  retryBlocked(): Promise<void> {
    return this.act(() => this.teamRuns.retryBlocked(this.runId));
  }

  confirmReview(): Promise<void> {
    return this.act(() => this.teamRuns.confirmReview(this.runId));
  }

  revisePlan(): Promise<void> {
    return this.act(async () => {
      if (await this.teams.revisePlan(this.runId, this.note)) {
        // The planner answers with a new plan: edits of the old one no longer apply.
        this.note = "";
        this.discardEdits();
      }
    });
  }

  rejectReview(): Promise<void> {
    return this.act(async () => {
      if (await this.teamRuns.rejectReview(this.runId, this.rejection)) this.rejection = "";
    });
  }

  /** Starts the same prompt again; the new run is handed to whoever shows runs. */
  planAgain(): Promise<void> {
    return this.act(async () => {
      const run = this.run;
      if (!run) return;
      const before = new Set(this.teams.runs.map((candidate) => candidate.id));
      if (await this.teamRuns.start(run.teamId, run.workspaceId, run.prompt)) {
        const fresh = this.teams.runs.find((candidate) => !before.has(candidate.id));
        if (fresh) this.onRetried?.(fresh.id);
      }
    });
  }

  apply(): Promise<void> {
    return this.act(async () => {
      const result = await this.teamRuns.apply(this.runId);
      if (result) this.outcome = `Apply: ${result}`;
    });
  }

  createPullRequest(): Promise<void> {
    return this.act(async () => {
      this.pullRequest = await this.teamRuns.createPullRequest(this.runId);
    });
  }

  async loadReview(): Promise<void> {
    const done = await attempt("The team run's changes could not be read", () => this.teamRuns.review(this.runId), this.toasts);
    if (done.ok) this.review = done.value;
  }

  async showDiff(path: string): Promise<void> {
    const done = await attempt("The diff could not be read", () => this.teamRuns.diff(this.runId, path), this.toasts);
    if (done.ok) this.diff = done.value;
  }

  async startPreview(): Promise<void> {
    const files = (this.review?.files ?? []).map((file) => file.path);
    const done = await attempt("The preview could not be started", () => this.teamRuns.startPreview(this.runId, this.run?.prompt ?? "", files), this.toasts);
    if (done.ok) this.preview = done.value;
  }

  async stopPreview(): Promise<void> {
    const done = await attempt("The preview could not be stopped", () => this.teamRuns.stopPreview(this.runId), this.toasts);
    if (done.ok) this.preview = null;
  }

  private async act(action: () => Promise<unknown>): Promise<void> {
    this.#busy = true;
    try {
      await action();
    } finally {
      this.#busy = false;
    }
  }
}
