// The whole desktop document as the interface shows it: filled from the
// desktop snapshot, replaced by every command reply that carries it, each
// by the one ordering rule of `SnapshotOrder`. The back end announces each
// new revision of what the snapshot shows to every page, whoever made the
// change; a page that shows an older one reads what changed after the one
// it shows, and merges it (a connection that opens again reads the whole
// snapshot: the back end may have started afresh). Tab and
// pane changes are shown at once and written back; a refused write puts the
// stored state back.

import { tick } from "svelte";
import { toasts } from "../base/toasts.svelte";
import type { TabState } from "./layout";
import { tabStateOf } from "./layout";
import { attempt } from "../base/attempt";
import { Loadable } from "../base/loadable.svelte";
import { firstScreen } from "../base/first_screen.svelte";
import { terminalPanes, viewsOpened, type TerminalPanes, type TerminalPaneSize } from "./terminal_panes";
import { OrderedWrites } from "../base/ordered_writes";
import { SNAPSHOT_REVISION } from "../base/ordering_keys";
import { SnapshotOrder } from "./snapshot_order";
import { listenToEvents } from "../transport/bridge";
import {
  documentApi,
  type DesktopSnapshot,
  type DesktopSnapshotChanges,
  type ProjectSummary,
  type WorkspaceRuntimeReply,
  type WorkspaceSummary,
  type WorkspaceTab,
} from "./api";

export interface ProjectGroup {
  project: ProjectSummary | null;
  workspaces: WorkspaceSummary[];
}

/** What a DocumentStore works with; each defaults to the window's own. */
export interface DocumentStoreOptions {
  api?: typeof documentApi;
  listen?: typeof listenToEvents;
  /** The terminal views' measures of their panes. */
  panes?: TerminalPanes;
}

/** Announces each new revision of what the snapshot shows, with {revision}. */
export const SNAPSHOT_REVISION_EVENT = "quillmarrow://snapshot-revision";

export class DocumentStore extends Loadable {
  private readonly api: typeof documentApi;
  private readonly listenToEvents: typeof listenToEvents;
  private readonly panes: TerminalPanes;
  private stopFollowing: (() => void) | null = null;
  /** The newest revision the back end announced. */
  private announced = SNAPSHOT_REVISION.none;
  /** A read to catch up is under way; `behind` asks for one more after it. */
  private catchingUp = false;
  private behind = false;
  /** This page's commands under way. */
  private commands = 0;
  /** The next read is of the whole snapshot. */
  private readWhole = false;
  /** Told when a read of changes shows that thread lists or folders changed. */
  private readonly threadListeners = new Set<() => void>();

  // Replaced whole by every reply, never changed in place: no deep proxies over a large document.
  #snapshot = $state.raw<DesktopSnapshot | null>(null);
  get snapshot() {
    return this.#snapshot;
  }
  /** The workspace in front; the snapshot's own choice until the user picks one. */
  #activeWorkspaceId = $state<string | null>(null);
  get activeWorkspaceId() {
    return this.#activeWorkspaceId;
  }
  /** Sends tab writes one at a time, in the order they were made. */
  private readonly tabWrites = new OrderedWrites();
  private readonly order = new SnapshotOrder();

  /** Whether a snapshot is shown: before the first, nothing is known to be empty. */
  loaded = $derived(this.snapshot !== null);
  projects = $derived(this.snapshot?.projects ?? []);
  workspaces = $derived(this.snapshot?.workspaces ?? []);
  activeWorkspace = $derived(this.workspaces.find((workspace) => workspace.id === this.activeWorkspaceId) ?? null);
  running = $derived(new Set(this.snapshot?.runningWorkspaceIds ?? []));
  /** Workspaces the user paused: they start only when the user starts them, in any page. */
  paused = $derived(new Set(this.snapshot?.pausedWorkspaceIds ?? []));
  /**
   * The listed workspaces with live terminals. The back end's running keys
   * also name the previews of team runs and threads, which are no workspaces.
   */
  runningWorkspaces = $derived(this.workspaces.filter((workspace) => this.running.has(workspace.id)));

  /** Projects in their stored order, each with its workspaces; loose workspaces last. */
  groups = $derived.by((): ProjectGroup[] => {
    const byProject = new Map<string, WorkspaceSummary[]>();
    const loose: WorkspaceSummary[] = [];
    for (const workspace of this.workspaces) {
      const list = workspace.projectId ? byProject.get(workspace.projectId) : undefined;
      if (list) list.push(workspace);
      else if (workspace.projectId && this.projects.some((project) => project.id === workspace.projectId)) byProject.set(workspace.projectId, [workspace]);
      else loose.push(workspace);
    }
    const groups: ProjectGroup[] = this.projects.map((project) => ({
      project,
      workspaces: byProject.get(project.id) ?? [],
    }));
    if (loose.length) groups.push({ project: null, workspaces: loose });
    return groups;
  });

  constructor(options: DocumentStoreOptions = {}) {
    super();
    this.api = options.api ?? documentApi;
    this.panes = options.panes ?? terminalPanes;
    this.listenToEvents = options.listen ?? listenToEvents;
  }

  /**
   * Follows the back end's revision (once): each announced revision newer
   * than the one shown reads the snapshot, as does a connection that opens
   * again (what it announced meanwhile is lost).
   */
  follow(): void {
    this.stopFollowing ??= this.listenToEvents(
      (pushed) => {
        if (pushed.event === SNAPSHOT_REVISION_EVENT) this.announce(pushed.payload.revision);
      },
      {
        onReopen: () => {
          this.readWhole = true;
          this.catchUp(true);
        },
      },
    );
  }

  /** Stops following the back end's revision. */
  unfollow(): void {
    this.stopFollowing?.();
    this.stopFollowing = null;
  }

  /** The back end is at `revision`: what is shown is read again when older. */
  announce(revision: number): void {
    if (SNAPSHOT_REVISION.after(revision, this.announced)) this.announced = revision;
    if (this.commands === 0 && SNAPSHOT_REVISION.before(this.order.revision(), this.announced)) this.catchUp(false);
  }

  /**
   * Reads the snapshot, one read at a time: an announcement that comes
   * while one is under way (which may have begun before the change) reads
   * once more after it, unless its answer shows that revision already.
   */
  private catchUp(always: boolean): void {
    if (this.catchingUp) {
      this.behind ||= always;
      return;
    }
    this.catchingUp = true;
    const announced = this.announced;
    void this.read().then(
      () => this.caughtUp(),
      // The status bar shows the connection. A back end that refused is not
      // asked again in a loop: a newer announcement reads again.
      () => this.caughtUp(this.announced !== announced),
    );
  }

  /**
   * A read has ended: the next follows when one was asked for meanwhile or
   * the answer is older than announced; after a failed read, only when
   * `announcedSince`.
   */
  private caughtUp(announcedSince = true): void {
    this.catchingUp = false;
    const again = this.behind || (announcedSince && SNAPSHOT_REVISION.before(this.order.revision(), this.announced));
    this.behind = false;
    if (again) this.catchUp(false);
  }

  /** Runs a command that answers with the snapshot and shows its answer by the rule of `apply`. */
  async showAnswer(command: () => Promise<DesktopSnapshot>): Promise<DesktopSnapshot> {
    let shown: DesktopSnapshot | null = null;
    await this.answered(command, (answer) => (shown = this.apply(answer)));
    return shown!;
  }

  /** The same for a start or pause of a workspace's terminals. */
  async showRuntimeAnswer(command: () => Promise<WorkspaceRuntimeReply>): Promise<void> {
    await this.answered(command, (answer) => this.applyRuntime(answer));
  }

  /**
   * Runs a command of this page's and shows its answer with `show`. The back
   * end announces the change the command makes before its answer comes,
   * which carries that revision too: what is announced meanwhile is read
   * only if the answers leave it unshown.
   */
  private async answered<T>(command: () => Promise<T>, show: (answer: T) => void): Promise<T> {
    this.commands += 1;
    try {
      const answer = await command();
      show(answer);
      return answer;
    } finally {
      this.commands -= 1;
      if (this.commands === 0) this.announce(this.announced);
    }
  }

  /**
   * Shows a snapshot answer, unless what is shown is newer: every command
   * that answers with the snapshot comes here. Returns what is shown.
   */
  apply(snapshot: DesktopSnapshot): DesktopSnapshot {
    if (this.order.snapshot(snapshot)) this.show();
    return this.snapshot ?? snapshot;
  }

  /** Shows a start, pause or tab write's answer by the same rule. */
  applyRuntime(reply: WorkspaceRuntimeReply): void {
    if (this.order.runtime(reply)) this.show();
  }

  private show(): void {
    const snapshot = this.order.shown();
    if (!snapshot) return;
    this.#snapshot = snapshot;
    const known = (id: string | null) => id !== null && snapshot.workspaces.some((workspace) => workspace.id === id);
    if (!known(this.activeWorkspaceId)) this.#activeWorkspaceId = snapshot.workspace?.id ?? null;
    if (!known(this.activeWorkspaceId)) this.#activeWorkspaceId = snapshot.workspaces[0]?.id ?? null;
  }

  async load(): Promise<void> {
    this.follow();
    this.loadBegan();
    // Announcements that come meanwhile wait for this read: one read at a time.
    this.catchingUp = true;
    // The first screen shows what this read brings.
    const read = await attempt("The workspaces could not be loaded", () => firstScreen.underWay(this.read()));
    // The benchmarks read when the first snapshot is on screen.
    if (read.ok) void tick().then(() => performance.mark("quillmarrow:workspaces-shown"));
    this.loadEnded(read.ok ? null : read.error);
    this.caughtUp();
  }

  /**
   * Reads the snapshot and shows it by the rule of `apply`: what changed
   * after the revision shown, merged, once one is shown.
   */
  async read(): Promise<void> {
    const whole = this.readWhole;
    this.readWhole = false;
    const since = whole ? undefined : this.order.since();
    try {
      if (since === undefined) {
        this.apply(await this.api.snapshot());
        return;
      }
      const answer = await this.api.snapshotSince(since);
      if (!isChanges(answer)) this.apply(answer);
      else if (this.order.lacksTasks(answer)) this.apply(await this.api.snapshot());
      else if (this.order.changes(answer)) {
        this.show();
        if (answer.threads) for (const listener of this.threadListeners) listener();
      }
    } catch (error) {
      this.readWhole ||= whole;
      throw error;
    }
  }

  /**
   * Calls `listener` whenever a read of changes shows that a workspace's
   * threads or thread folders changed (on any page); answers the function
   * that stops it.
   */
  onThreadsChanged(listener: () => void): () => void {
    this.threadListeners.add(listener);
    return () => this.threadListeners.delete(listener);
  }

  /** Reads the snapshot again in place. */
  async refresh(): Promise<boolean> {
    return (await attempt("The workspaces could not be read", () => this.read())).ok;
  }

  /** Puts a workspace in front at once and writes the choice back; a refused write puts the one before back. */
  async activate(workspaceId: string): Promise<boolean> {
    const previous = this.activeWorkspaceId;
    this.#activeWorkspaceId = workspaceId;
    const done = (await attempt("The workspace could not be opened", () => this.showAnswer(() => this.api.activateWorkspace(workspaceId)))).ok;
    if (!done) this.#activeWorkspaceId = previous;
    return done;
  }

  tabStateOf(workspaceId: string): TabState | null {
    const workspace = this.workspaces.find((candidate) => candidate.id === workspaceId);
    return workspace ? tabStateOf(workspace) : null;
  }

  /**
   * Shows the new tabs and layout at once and writes them back. Writes go in
   * order; until its answer comes, each write's tabs stay shown over any
   * answer computed before the back end had them.
   */
  async writeTabs(workspaceId: string, next: TabState): Promise<boolean> {
    if (!this.snapshot) return false;
    // A running workspace starts the terminals the write adds: it waits for their views to measure their panes.
    const known = new Set(terminalIdsOf(this.workspaces.find((workspace) => workspace.id === workspaceId)?.tabs ?? []));
    const running = this.snapshot.runningWorkspaceIds.includes(workspaceId);
    const added = new Set(running ? terminalIdsOf(next.tabs).filter((id) => !known.has(id)) : []);
    const write = this.order.write(workspaceId, { tabs: next.tabs, activeTabId: next.activeTabId, paneLayout: next.layout });
    this.show();
    const outcome = await this.tabWrites.run(async () => {
      await viewsOpened();
      const terminalSizes = await this.panes.sizesOf(next, added);
      return this.answered(
        () => this.api.updateWorkspaceTabs(workspaceId, next.tabs, next.activeTabId, next.layout, terminalSizes),
        (answer) => this.order.runtime(answer),
      );
    });
    this.order.settle(write);
    this.show();
    if (outcome.ok) return true;
    toasts.failure("The tabs could not be saved", outcome.error);
    return false;
  }

  /** The sizes a workspace's terminals start at, once the views of them this page shows have measured their panes. */
  async terminalSizesOf(workspaceId: string): Promise<TerminalPaneSize[]> {
    await viewsOpened();
    const state = this.tabStateOf(workspaceId);
    return state ? this.panes.sizesOf(state, new Set(terminalIdsOf(state.tabs))) : [];
  }
}

function terminalIdsOf(tabs: WorkspaceTab[]): string[] {
  return tabs.flatMap((tab) => (tab.type === "terminal" ? tab.terminals.map((terminal) => terminal.id) : []));
}

function isChanges(answer: DesktopSnapshot | DesktopSnapshotChanges): answer is DesktopSnapshotChanges {
  return typeof (answer as DesktopSnapshotChanges).since === "number";
}

export const desktopDocument = new DocumentStore();
