// Tasks and runs as the window shows them. They live in the desktop
// snapshot (desktopDocument.snapshot, kept in $state.raw and replaced whole by each
// reply, never deep-proxied), which the document's store reads again whenever
// the back end announces a newer revision (a run's state is part of it).
// The snapshot carries no stored rows of runs: this store runs the commands,
// opens task tabs, and reads the rows of each run a view shows, in pages
// after the last ones it holds; its monitor's updates
// ("quillmarrow://agent-run-update") bring the rows stored since.

import { untrack } from "svelte";
import { attempt } from "../base/attempt";
import { FrameBatch } from "../base/frame_batch";
import { repositoryChanges } from "../base/repository_changes";
import type { DesktopSnapshot, WorkspaceTab } from "../document/api";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import { addTab, activateTab, newId } from "../document/layout";
import { connectors } from "../plugins/store.svelte";
import { budgets, type Budgets } from "../preferences/budgets.svelte";
import { listenToEvents } from "../transport/bridge";
import { CommandFailure } from "../transport/errors";
import {
  runsApi,
  tasksOf,
  type AgentRun,
  type AgentTask,
  type CreateTaskRequest,
  type FoundryVerification,
  type PageAgentRun,
  type RunOutputChunk,
  type RunPreview,
} from "./api";
import { heldUpTo, missing, shownRows, startRows, takePage, takeUpdate, type HeldRows, type RunUpdate } from "./live_rows";
import { notKept } from "./kept_output";
import { shownText } from "./shown_text";
import type { TaskDraft } from "./task_request";
import { listedTask } from "./task_list";

export const RUN_UPDATE_EVENT = "quillmarrow://agent-run-update";
const FLUSH_MS = 100;

// A run removed while its view is open: the view says so from the snapshot.
const runGone = (error: unknown) => error instanceof CommandFailure && error.code === "NOT_FOUND";

/** A workspace tab that shows one task, named `shown` (its prompt unless given). */
export function taskTab(task: AgentTask, shown = task.prompt): WorkspaceTab {
  const name = shown.length > 40 ? `${shown.slice(0, 39)}…` : shown;
  return { type: "result", id: newId(), name: name || "Task", panel: "overview", reference: { kind: "task", taskId: task.id } };
}

/** A workspace tab that shows the preview terminals of a task's runs. */
export function previewTab(task: AgentTask, shown = task.prompt): WorkspaceTab {
  const name = shown.length > 30 ? `${shown.slice(0, 29)}…` : shown;
  return { type: "result", id: newId(), name: `Preview: ${name || "task"}`, panel: "terminal", reference: { kind: "task", taskId: task.id } };
}

/** Whether a tab is a task's preview tab (a task tab on its terminal panel). */
export const isPreviewTab = (tab: WorkspaceTab) => tab.type === "result" && tab.panel === "terminal" && tab.reference.kind === "task";

/** The task a result tab of a task shows (its view or its preview); null for any other tab. */
export const taskOfTab = (tab: WorkspaceTab) => (tab.type === "result" && tab.reference.kind === "task" ? tab.reference.taskId : null);

// The back end files a run's preview terminal under this key and the run's id.
const PREVIEW_KEY = "agent-run-preview:";

/** What a runs store works with; each defaults to the window's own. */
export interface RunsStoreOptions {
  document?: DocumentStore;
  listen?: typeof listenToEvents;
  api?: typeof runsApi;
  budgets?: Budgets;
}

export class RunsStore {
  private readonly document: DocumentStore;
  private readonly listenToEvents: typeof listenToEvents;
  private readonly api: typeof runsApi;
  private readonly budgets: Budgets;
  tasks = $derived.by(() => tasksOf(this.document.snapshot));
  /** The new-task form is open (for a workspace, or the one in front). */
  #composing = $state<TaskDraft | null>(null);
  get composing() {
    return this.#composing;
  }
  compose(composing: TaskDraft | null): void {
    this.#composing = composing;
  }
  #chosenAgents: string[] = [];
  /** The agents last ticked in the new-task form: the form opens with them ticked again. */
  get chosenAgents(): readonly string[] {
    return this.#chosenAgents;
  }
  /** Keeps the agents ticked in the new-task form for its next opening. */
  keepChosenAgents(agentIds: readonly string[]): void {
    this.#chosenAgents = [...agentIds];
  }
  #busy = $state(false);
  get busy() {
    return this.#busy;
  }
  /** The previews started from this window, by run; they outlive the view that started them. */
  previews = $state.raw<Record<string, RunPreview>>({});
  /** The run each task view shows, by task; a task not named here shows its first run. */
  chosenRuns = $state.raw<Record<string, string>>({});
  /** The rows of the runs in view, by run. */
  private rows = $state.raw<Record<string, HeldRows>>({});
  /** How many views show each run, and a mark of each time one began to: a page asked for before does not count for a new beginning. */
  private shown = new Map<string, number>();
  private beginnings = new Map<string, object>();
  private merged = new WeakMap<PageAgentRun, { rows: HeldRows; run: AgentRun }>();
  /** Runs whose rows are being read; `again` those to read once more after it (rows were left out meanwhile). */
  private reading = new Set<string>();
  private again = new Set<string>();
  private stopListening: (() => void) | null = null;
  /** Updates of runs in view, applied together once a frame. */
  private batch = new FrameBatch<RunUpdate>((pending) => this.applyUpdates(pending), FLUSH_MS);

  constructor(options: RunsStoreOptions = {}) {
    this.document = options.document ?? desktopDocument;
    this.listenToEvents = options.listen ?? listenToEvents;
    this.api = options.api ?? runsApi;
    this.budgets = options.budgets ?? budgets;
  }

  /** Stops listening; the store takes no further updates. */
  destroy(): void {
    this.stopListening?.();
    this.stopListening = null;
  }

  task(taskId: string): AgentTask | undefined {
    return this.tasks.find((task) => task.id === taskId);
  }

  /** The run with its rows, when it is in view. */
  current(run: PageAgentRun): AgentRun {
    const rows = this.rows[run.id];
    if (!rows) return run;
    const known = this.merged.get(run);
    if (known?.rows === rows) return known.run;
    const merged = { ...run, ...shownRows(rows) };
    this.merged.set(run, { rows, run: merged });
    return merged;
  }

  /**
   * Marks a run as in view and reads its rows; returns the release. Called
   * from a view's effect, which must not come to depend on the rows it brings.
   */
  show(runId: string): () => void {
    this.listen();
    const count = this.shown.get(runId) ?? 0;
    this.shown.set(runId, count + 1);
    if (count === 0)
      untrack(() => {
        this.beginnings.set(runId, {});
        this.rows = { ...this.rows, [runId]: startRows(this.run(runId)) };
        void this.readRows(runId);
      });
    return () => {
      const left = (this.shown.get(runId) ?? 1) - 1;
      if (left > 0) return void this.shown.set(runId, left);
      this.shown.delete(runId);
      this.beginnings.delete(runId);
      this.again.delete(runId);
      const { [runId]: _gone, ...rest } = this.rows;
      this.rows = rest;
    };
  }

  /** Starts listening for run updates (once). */
  listen(): void {
    this.stopListening ??= this.listenToEvents(
      (pushed) => {
        if (pushed.event === RUN_UPDATE_EVENT) this.receive(pushed.payload);
      },
      {
        // Updates sent while the connection was down are lost: the runs in view read their rows.
        onReopen: () => {
          for (const runId of this.shown.keys()) void this.readRows(runId);
        },
      },
    );
  }

  /**
   * Takes one run update: its rows join the run in view. A change of the
   * run's state is stored in its row, which raises the snapshot's revision:
   * the document's store reads it then, not this one.
   */
  receive(update: RunUpdate): void {
    if (!update?.runId) return;
    if (this.shown.has(update.runId)) this.batch.add(update.runId, update);
  }

  /** Appends the gathered rows to the runs in view now (else once a frame). */
  flush(): void {
    this.batch.flush();
  }

  private applyUpdates(pending: Map<string, RunUpdate[]>): void {
    let changed: Record<string, HeldRows> | null = null;
    const toRead: string[] = [];
    for (const [runId, updates] of pending) {
      const before = this.rows[runId];
      if (!before) continue;
      let rows = before;
      let leftOut = false;
      for (const update of updates) {
        rows = takeUpdate(rows, update);
        leftOut ||= !update.output || !update.events;
      }
      if (rows !== before) (changed ??= { ...this.rows })[runId] = rows;
      if (leftOut || missing(rows)) toRead.push(runId);
    }
    if (changed) this.rows = changed;
    // After the rows are in place: a read asks after the last of them.
    for (const runId of toRead) void this.readRows(runId);
  }

  /**
   * Reads a run in view's rows after those it holds, page after page, one
   * read at a time: a read asked for meanwhile follows it when rows were
   * left out, and the pages and updates merge by sequence whatever order
   * they arrive in.
   */
  private async readRows(runId: string): Promise<void> {
    if (this.reading.has(runId)) return void this.again.add(runId);
    this.reading.add(runId);
    try {
      for (;;) {
        this.again.delete(runId);
        const asked = this.rows[runId];
        const beginning = this.beginnings.get(runId);
        if (!asked || !beginning) return;
        const heldWhenAsked = heldUpTo(asked);
        const read = await attempt("The run's output could not be read", () =>
          this.api.runRows(runId, asked.outputKnown, asked.eventsKnown).catch((error: unknown) => {
            if (runGone(error)) return null;
            throw error;
          }),
        );
        const rows = this.rows[runId];
        if (!read.ok || !read.value || !rows) return;
        if (this.beginnings.get(runId) !== beginning) continue;
        const next = takePage(rows, read.value, heldWhenAsked);
        if (next !== rows) this.rows = { ...this.rows, [runId]: next };
        if (!read.value.more && !this.again.has(runId) && !missing(next)) return;
      }
    } finally {
      this.reading.delete(runId);
    }
  }

  /**
   * A run's whole stored output as its raw output view shows it, read page
   * after page from the first chunk kept, with how many older chunks were not
   * kept; null when it could not be read, which is shown.
   */
  async wholeOutput(runId: string): Promise<{ text: string; notKept: number } | null> {
    const texts: string[] = [];
    let after = 0;
    let first: RunOutputChunk | undefined;
    for (;;) {
      // No events: none is stored after the greatest sequence there is.
      const read = await attempt("The run's output could not be read", () => this.api.runRows(runId, after, Number.MAX_SAFE_INTEGER));
      if (!read.ok) return null;
      first ??= read.value.output[0];
      for (const chunk of read.value.output) texts.push(shownText(chunk));
      const last = read.value.output.at(-1)?.sequence;
      if (!read.value.more || last === undefined) return { text: texts.join(""), notKept: notKept(first) };
      after = last;
    }
  }

  run(runId: string): PageAgentRun | undefined {
    for (const task of this.tasks) {
      const run = task.runs.find((candidate) => candidate.id === runId);
      if (run) return run;
    }
    return undefined;
  }

  private agentOf(runId: string): string[] {
    const agent = this.run(runId)?.agent;
    return agent ? [agent] : [];
  }

  /** Runs a command that answers with the snapshot; a refusal becomes a toast and `false`. */
  async act(what: string, command: () => Promise<DesktopSnapshot>): Promise<boolean> {
    this.#busy = true;
    try {
      return (await attempt(what, () => this.document.showAnswer(command))).ok;
    } finally {
      this.#busy = false;
    }
  }

  /**
   * The checks' outcome, as the snapshot they answer with gives it in the run; "none" when the project has no checks to run (the
   * review says what to do then); a failure is a toast and `null`.
   */
  async runChecks(runId: string): Promise<FoundryVerification | "none" | null> {
    this.#busy = true;
    try {
      const checked = await attempt("The checks could not be run", () =>
        this.document
          .showAnswer(() => this.api.runChecks(runId))
          .then(
            () => this.run(runId)?.verification ?? null,
            (error: unknown) => {
              if (error instanceof CommandFailure && error.code === "NO_FOUNDRY_CHECKS") return "none" as const;
              throw error;
            },
          ),
      );
      return checked.ok ? checked.value : null;
    } finally {
      this.#busy = false;
    }
  }

  /** The terminal of a run's preview: the one started from this window, else a live one the snapshot lists. */
  previewTerminalId(runId: string): string | null {
    const started = this.previews[runId]?.terminal.id;
    if (started) return started;
    const listed = (this.document.snapshot?.terminals ?? []).find(
      (terminal) => terminal.workspaceId === `${PREVIEW_KEY}${runId}` && terminal.status !== "exited" && terminal.status !== "unavailable",
    );
    return listed?.id ?? null;
  }

  /** Starts a run's preview and shows its terminal in the task's preview tab. */
  async startPreview(run: AgentRun, taskPrompt: string, changedPaths: string[]): Promise<void> {
    const started = await attempt("The preview could not be started", () => this.api.startPreview(run.id, taskPrompt, changedPaths));
    if (!started.ok) return;
    this.previews = { ...this.previews, [run.id]: started.value };
    const task = this.task(run.taskId);
    if (task) await this.openPreview(task);
  }

  async stopPreview(runId: string): Promise<void> {
    const stopped = await attempt("The preview could not be stopped", () => this.api.stopPreview(runId));
    if (!stopped.ok) return;
    const { [runId]: _stopped, ...rest } = this.previews;
    this.previews = rest;
  }

  /** Creates the task and opens it in a tab of its workspace. */
  async create(request: CreateTaskRequest): Promise<boolean> {
    const before = new Set(this.tasks.map((task) => task.id));
    const done = await this.act("The task could not be started", () => this.budgets.within(request.agents, () => this.api.createTask(request)));
    if (!done) return false;
    const created = this.tasks.find((task) => !before.has(task.id) && task.workspaceId === request.workspaceId);
    // The task's tab shows at once; its write to the back end, which waits
    // for the panes' measures and for earlier writes, goes on after the form
    // has closed.
    if (created) void this.open(created);
    this.#composing = null;
    return true;
  }

  choose(taskId: string, runId: string): void {
    this.chosenRuns = { ...this.chosenRuns, [taskId]: runId };
  }

  /** The name a tab of the task shows: a team's or routine's task by its goal or routine, not the prompt it gave the agent. */
  private shownName(task: AgentTask): string {
    const routinesKnown = connectors.snapshot;
    return listedTask(task, {
      teamRuns: this.document.snapshot?.teamRuns ?? [],
      routines: routinesKnown?.routines ?? [],
      routineRuns: routinesKnown?.routineRuns ?? [],
    }).name;
  }

  /** Shows a task in its workspace (on `runId` when given): its tab when one is open, else a new one. */
  async open(task: AgentTask, runId?: string): Promise<void> {
    if (runId && task.runs.some((run) => run.id === runId)) this.choose(task.id, runId);
    if (this.document.activeWorkspaceId !== task.workspaceId) await this.document.activate(task.workspaceId);
    const state = this.document.tabStateOf(task.workspaceId);
    if (!state) return;
    const existing = state.tabs.find((tab) => !isPreviewTab(tab) && taskOfTab(tab) === task.id);
    await this.document.writeTabs(task.workspaceId, existing ? activateTab(state, existing.id) : addTab(state, taskTab(task, this.shownName(task))));
  }

  /** Shows the task's preview tab: the open one, else a new one. */
  async openPreview(task: AgentTask): Promise<void> {
    if (this.document.activeWorkspaceId !== task.workspaceId) await this.document.activate(task.workspaceId);
    const state = this.document.tabStateOf(task.workspaceId);
    if (!state) return;
    const existing = state.tabs.find((tab) => isPreviewTab(tab) && taskOfTab(tab) === task.id);
    await this.document.writeTabs(task.workspaceId, existing ? activateTab(state, existing.id) : addTab(state, previewTab(task, this.shownName(task))));
  }

  /** Marks a run read once it is shown. */
  markRead(runId: string): Promise<boolean> {
    return this.act("The run could not be marked as read", () => this.api.attention([runId], false));
  }

  /** Sets or clears a run's unread mark. */
  setUnread(runId: string, unread: boolean): Promise<boolean> {
    return this.act("The run's mark could not be changed", () => this.api.attention([runId], unread));
  }

  /** Sends the agent of a run a message. */
  reply(runId: string, message: string): Promise<boolean> {
    return this.act("The reply could not be sent", () => this.budgets.within(this.agentOf(runId), () => this.api.reply(runId, message)));
  }

  /** Starts a new run of the task with this prompt. */
  retry(runId: string, prompt: string): Promise<boolean> {
    return this.act("The run could not be retried", () => this.budgets.within(this.agentOf(runId), () => this.api.retry(runId, prompt)));
  }

  /** Asks the agent to repair a failed check. */
  repair(runId: string, check: { id: string; label: string }): Promise<boolean> {
    return this.act(`The check ${check.label} could not be repaired`, () => this.api.repair(runId, check.id));
  }

  hibernate(runId: string): Promise<boolean> {
    return this.act("The run could not be hibernated", () => this.api.hibernate(runId));
  }

  resume(runId: string): Promise<boolean> {
    return this.act("The run could not be resumed", () => this.api.resume(runId));
  }

  /** Removes the run's folder and branch, keeping its record. */
  cleanup(runId: string): Promise<boolean> {
    return this.act("The run's files could not be cleaned up", () => this.api.cleanup(runId));
  }

  removeRun(runId: string): Promise<boolean> {
    return this.act("The run could not be removed", () => this.api.removeRun(runId));
  }

  cancelTask(taskId: string): Promise<boolean> {
    return this.act("The task could not be cancelled", () => this.api.cancelTask(taskId));
  }

  removeTask(taskId: string): Promise<boolean> {
    return this.act("The task could not be removed", () => this.api.removeTask(taskId));
  }

  /** What a run changed and whether it can be applied; a failure is the caller's to show. */
  review(runId: string) {
    return this.api.review(runId);
  }

  /**
   * Applies a run's changes to its workspace and shows the snapshot it
   * answers; a refusal (one that wants passing checks first, too) is thrown
   * for the review to show in its own words.
   */
  async apply(runId: string, strategy: Parameters<typeof runsApi.apply>[1], allowUnverified: boolean) {
    const result = await this.api.apply(runId, strategy, allowUnverified);
    this.document.apply(result.snapshot);
    repositoryChanges.announce();
    return result;
  }

  /** One file of a run beside the workspace's base. */
  diff(runId: string, path: string) {
    return this.api.diff(runId, path);
  }

  /** One folder of a run's files. */
  directory(runId: string, relativePath: string) {
    return this.api.directory(runId, relativePath);
  }

  /** One file of a run's files. */
  file(runId: string, relativePath: string) {
    return this.api.file(runId, relativePath);
  }

  /** The skills and connectors a new task can be given. */
  capabilities() {
    return this.api.capabilities();
  }
}

export const runs = new RunsStore();
