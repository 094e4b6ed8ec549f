// The terminals as the window shows them: the snapshot's terminals, the live
// state each output read reports (the prompt title as the name, size,
// status), and the commands that start, pause, restart and stop them. Output
// streams belong to the views that show them; the store wakes them after a
// command started their terminal again.

import { toasts } from "../base/toasts.svelte";
import { projects } from "../projects/store.svelte";
import type { WorkspaceRuntimeReply, WorkspaceTab } from "../projects/api";
import { inNativeWindow } from "../transport/bridge";
import { MAX_OUTPUT_WAIT_MS, terminalsApi, type TerminalOutputRead, type TerminalSnapshot } from "./api";
import { OutputFeed, type FeedSink } from "./feed";

/** A terminal as a Terminal tab stores it. */
export interface TerminalProfileEntry {
  id: string;
  kind: string;
  name: string;
  nameSource?: "automatic" | "manual" | null;
  model?: string | null;
  effort?: string | null;
  permissionMode?: "standard" | "yolo" | null;
  profileId?: string | null;
}

export type LiveState = Pick<TerminalOutputRead, "name" | "cols" | "rows" | "status" | "exitCode" | "pid">;

// A browser keeps about six connections to one host; long polls beyond a
// few would hold them all, so further terminals read with short polls.
const LONG_POLLS_IN_A_BROWSER = 3;

export function terminalsOfTab(tab: WorkspaceTab): TerminalProfileEntry[] {
  return Array.isArray(tab.terminals) ? (tab.terminals as TerminalProfileEntry[]) : [];
}

class TerminalsStore {
  live = $state<Record<string, LiveState>>({});
  /** Workspaces whose start or pause is under way. */
  busy = $state<Record<string, "starting" | "pausing">>({});
  /** Workspaces the user paused in this window: they are not started again on their own. */
  pausedByUser = $state<Record<string, true>>({});

  snapshots = $derived((projects.snapshot?.terminals ?? []) as TerminalSnapshot[]);
  private feeds = new Map<string, Set<OutputFeed>>();

  /** Whether the list of terminals running outside the shown workspace is open. */
  backgroundShown = $state(false);

  /** The terminals that run on outside `workspaceId`: other workspaces', the global one, agent runs'. */
  backgroundOf(workspaceId: string): TerminalSnapshot[] {
    return this.snapshots.filter(
      (terminal) => terminal.workspaceId !== workspaceId && terminal.status !== "exited" && terminal.status !== "unavailable",
    );
  }

  /** Opens or closes the list of background terminals; opening reads the terminals again. */
  toggleBackground(open = !this.backgroundShown): void {
    this.backgroundShown = open;
    if (open) void projects.refresh();
  }

  snapshotOf(terminalId: string): TerminalSnapshot | undefined {
    return this.snapshots.find((terminal) => terminal.id === terminalId);
  }

  /** The name to show: the live one (a prompt or program title), else the stored one. */
  nameOf(terminalId: string, stored: string): string {
    return this.live[terminalId]?.name || this.snapshotOf(terminalId)?.name || stored;
  }

  /** The title of a tab: a Terminal tab shows its active terminal's name. */
  tabTitle(tab: WorkspaceTab): string {
    if (tab.type !== "terminal") return tab.name || tab.type;
    const entries = terminalsOfTab(tab);
    const active = entries.find((entry) => entry.id === tab.activeTerminalId) ?? entries[0];
    return active ? this.nameOf(active.id, active.name) : tab.name || "Terminal";
  }

  isRunning(workspaceId: string): boolean {
    return projects.running.has(workspaceId);
  }

  /** Streams a terminal's output into `sink` until the returned function is called. */
  follow(terminalId: string, sink: Omit<FeedSink, "state">): () => void {
    const feed = new OutputFeed(
      (id, offset, waitMs) => terminalsApi.output(id, offset, waitMs),
      terminalId,
      {
        ...sink,
        state: (read) => {
          const known = this.live[terminalId];
          if (
            known &&
            known.name === read.name &&
            known.cols === read.cols &&
            known.rows === read.rows &&
            known.status === read.status &&
            known.exitCode === read.exitCode &&
            known.pid === read.pid
          )
            return;
          this.live = {
            ...this.live,
            [terminalId]: {
              name: read.name,
              cols: read.cols,
              rows: read.rows,
              status: read.status,
              exitCode: read.exitCode,
              pid: read.pid,
            },
          };
        },
      },
      {
        waitMs: () => (inNativeWindow() || this.feedCount() <= LONG_POLLS_IN_A_BROWSER ? MAX_OUTPUT_WAIT_MS / 2 : 0),
        knownToRun: () => this.listedAsRunning(terminalId),
      },
    );
    const set = this.feeds.get(terminalId) ?? new Set();
    set.add(feed);
    this.feeds.set(terminalId, set);
    feed.start();
    return () => {
      feed.stop();
      set.delete(feed);
      if (!set.size) this.feeds.delete(terminalId);
    };
  }

  /** Whether the newest snapshot shown lists the terminal as started and not ended. */
  private listedAsRunning(terminalId: string): boolean {
    const status = this.snapshotOf(terminalId)?.status;
    return status !== undefined && status !== "exited" && status !== "unavailable";
  }

  /**
   * Reads a terminal again whose feeds wait for a wake when a snapshot lists
   * it as running: a tab written here, or a start elsewhere, started it after
   * its view's last read.
   */
  resumeIfRunning(terminalId: string): void {
    if (!this.listedAsRunning(terminalId)) return;
    for (const feed of this.feeds.get(terminalId) ?? []) if (feed.waitingForWake) feed.wake();
  }

  private feedCount(): number {
    let count = 0;
    for (const set of this.feeds.values()) count += set.size;
    return count;
  }

  private wake(terminalIds?: Iterable<string>): void {
    const ids = terminalIds ? [...terminalIds] : [...this.feeds.keys()];
    for (const id of ids) for (const feed of this.feeds.get(id) ?? []) feed.wake();
  }

  private autoStarted = new Set<string>();

  /** Starts a workspace's terminals unless this window already started it on its own once. */
  startOnce(workspaceId: string): void {
    if (this.autoStarted.has(workspaceId)) return;
    this.autoStarted.add(workspaceId);
    void this.startWorkspace(workspaceId);
  }

  /** Starts every terminal of a workspace's Terminal tabs (continuing from their transcripts). */
  async startWorkspace(workspaceId: string): Promise<boolean> {
    if (this.busy[workspaceId]) return false;
    const { [workspaceId]: _, ...rest } = this.pausedByUser;
    this.pausedByUser = rest;
    const done = await this.runtimeChange(workspaceId, "starting", "The workspace's terminals could not be started", () =>
      terminalsApi.startWorkspace(workspaceId),
    );
    // A failed start is not tried again on its own; the user starts it.
    if (!done) this.pausedByUser = { ...this.pausedByUser, [workspaceId]: true };
    return done;
  }

  /** Ends a workspace's terminals, their transcripts saved. */
  async pauseWorkspace(workspaceId: string): Promise<boolean> {
    const done = await this.runtimeChange(workspaceId, "pausing", "The workspace could not be paused", () =>
      terminalsApi.pauseWorkspace(workspaceId),
    );
    if (done) this.pausedByUser = { ...this.pausedByUser, [workspaceId]: true };
    return done;
  }

  /** One start or pause of a workspace at a time; its reply goes to the projects store. */
  private async runtimeChange(
    workspaceId: string,
    what: "starting" | "pausing",
    failure: string,
    command: () => Promise<WorkspaceRuntimeReply>,
  ): Promise<boolean> {
    if (this.busy[workspaceId]) return false;
    this.busy = { ...this.busy, [workspaceId]: what };
    try {
      await projects.showRuntimeAnswer(command);
      this.wake();
      return true;
    } catch (error) {
      toasts.failure(failure, error);
      return false;
    } finally {
      const { [workspaceId]: _, ...others } = this.busy;
      this.busy = others;
    }
  }

  async restart(terminalId: string): Promise<boolean> {
    try {
      await projects.showAnswer(() => terminalsApi.restart(terminalId));
      this.wake([terminalId]);
      return true;
    } catch (error) {
      toasts.failure("The terminal could not be restarted", error);
      return false;
    }
  }

  async stop(terminalId: string): Promise<boolean> {
    try {
      await projects.showAnswer(() => terminalsApi.stop(terminalId));
      this.wake([terminalId]);
      return true;
    } catch (error) {
      toasts.failure("The terminal could not be stopped", error);
      return false;
    }
  }

  /** Starts (or replaces) the global terminal in `cwd`; its id, or null when refused. */
  async startGlobal(cwd: string, profileId: string): Promise<string | null> {
    try {
      await projects.showAnswer(() => terminalsApi.startGlobal(cwd, profileId));
      const global = this.snapshots.find((terminal) => terminal.workspaceId === "global-terminal");
      if (global) this.wake([global.id]);
      return global?.id ?? null;
    } catch (error) {
      toasts.failure("The global terminal could not be started", error);
      return null;
    }
  }
}

export const terminals = new TerminalsStore();
