// The terminals as the window shows them: the snapshot's terminals, the live
// state each output read reports (the prompt title as the name, size,
// status), and the commands that start, pause, restart and stop them. Output
// streams belong to the views that show them; the store wakes them after a
// command started their terminal again, and whenever a shown snapshot lists
// their terminal as running, whoever started it.

import { attempt, attemptOr } from "../base/attempt";
import { toasts } from "../base/toasts.svelte";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import type { WorkspaceRuntimeReply, WorkspaceTab } from "../document/api";
import { inNativeWindow } from "../transport/bridge";
import { MAX_OUTPUT_WAIT_MS, terminalsApi, type TerminalOutputRead, type TerminalSnapshot } from "./api";
import { canInflate, inflatedRead } from "./deflated";
import { OutputFeed, type FeedSink } from "./feed";
import { InputQueue } from "./input";
import { GLOBAL_TERMINAL_KEY } from "./text";
import {
  builtInProfiles,
  defaultProfileOf,
  profileChoices,
  profileCommandLine,
  quickCommandInput,
  quickCommandsOf,
  shellForCustom,
  type ProfileChoice,
  type QuickCommand,
} from "./user_terminal_settings";
import { newId } from "../document/layout";
import {
  addTerminal,
  chooseTerminal,
  MAX_TAB_TERMINALS,
  moveDivider,
  reconfigureTerminal,
  removeTerminal,
  renameTab,
  renameTerminal,
  setLayout,
  isDefaultTabName,
  terminalsOfTab,
  type TerminalLayout,
  type TerminalProfileEntry,
  type TerminalSettingsChange,
} from "./tab_edits";

export { terminalsOfTab, type TerminalProfileEntry } from "./tab_edits";

export type LiveState = Pick<TerminalOutputRead, "name" | "cols" | "rows" | "status" | "exitCode" | "pid">;

// A browser keeps about six connections to one host; long polls beyond a
// few would hold them all, so further terminals read with short polls.
const LONG_POLLS_IN_A_BROWSER = 3;

/** What a TerminalsStore works with; each defaults to the window's own. */
export interface TerminalsStoreOptions {
  document?: DocumentStore;
  api?: typeof terminalsApi;
  inNativeWindow?: typeof inNativeWindow;
}

export class TerminalsStore {
  private readonly document: DocumentStore;
  private readonly api: typeof terminalsApi;
  private readonly inNativeWindow: typeof inNativeWindow;
  private readonly stopEffects: () => void;

  /** Each read terminal's state as its newest output read gave it. */
  #live = $state<Record<string, LiveState>>({});
  /** Workspaces whose start or pause is under way. */
  #busy = $state<Record<string, "starting" | "pausing">>({});
  /** Workspaces whose start failed in this window: not tried again on their own. */
  private failedStarts = $state<Record<string, true>>({});

  snapshots = $derived.by((): TerminalSnapshot[] => this.document.snapshot?.terminals ?? []);

  private feeds = new Map<string, Set<OutputFeed>>();
  private inputs = new Map<string, InputQueue>();
  /** Command lines of custom profiles, typed into their shell terminals once these run. */
  private launches = $state<Record<string, string>>({});

  /** The built-in profiles as the back end lists them, with their availability. */
  catalogue = $derived.by(() => this.document.snapshot?.terminalProfiles ?? []);

  /** The stored terminal settings (font, theme, renderer, profiles, quick commands). */
  settings = $derived.by(() => this.document.snapshot?.preferences.terminal);

  /**
   * The profiles a terminal can be started from: the catalogue's, in its
   * order, then the user's own; the one list that every place choosing a
   * profile reads.
   */
  profiles = $derived.by(() => profileChoices(this.catalogue, this.settings));

  /** The profile new terminals start from: the stored default when it can run, else the first. */
  defaultProfile = $derived.by((): ProfileChoice | null => defaultProfileOf(this.profiles, this.settings));

  /** The profiles a new workspace's first terminals can start from: the built-in ones only. */
  workspaceProfiles = $derived.by(() => builtInProfiles(this.catalogue));

  /** The profile a new workspace's first terminal starts from. */
  defaultWorkspaceProfile = $derived.by(() => defaultProfileOf(this.workspaceProfiles, this.settings));

  constructor(options: TerminalsStoreOptions = {}) {
    this.document = options.document ?? desktopDocument;
    this.api = options.api ?? terminalsApi;
    this.inNativeWindow = options.inNativeWindow ?? inNativeWindow;
    this.stopEffects = $effect.root(() => {
      $effect(() => this.sendLaunches());
      $effect(() => this.resumeListed(this.snapshots));
    });
  }

  /** Stops sending the typed launch lines; for a store that is thrown away. */
  destroy(): void {
    this.stopEffects();
  }

  /** Types each waiting command line of a custom profile into its terminal once that runs. */
  sendLaunches(): void {
    for (const [terminalId, line] of Object.entries(this.launches)) {
      if (!this.acceptsInput(terminalId)) continue;
      const { [terminalId]: _, ...rest } = this.launches;
      this.launches = rest;
      this.type(terminalId, line);
    }
  }

  /**
   * A new terminal entry for a Terminal tab. A custom profile's terminal is
   * a shell whose first input is the profile's command line.
   */
  newEntry(profile: ProfileChoice, name: string): TerminalProfileEntry {
    const id = newId();
    if (profile.custom) {
      const shell = shellForCustom(this.catalogue);
      if (shell) {
        this.launches = { ...this.launches, [id]: profileCommandLine(profile.custom) };
        return { id, kind: shell.kind, name, nameSource: "manual", permissionMode: "standard", profileId: shell.id };
      }
    }
    return { id, kind: profile.kind, name, permissionMode: "standard", profileId: profile.id };
  }

  /** The quick commands offered in a workspace's terminals. */
  quickCommands(workspaceId: string | null): QuickCommand[] {
    return quickCommandsOf(this.settings, workspaceId);
  }

  /** Types a quick command into a terminal. */
  runQuickCommand(terminalId: string, command: QuickCommand): void {
    this.type(terminalId, quickCommandInput(command));
  }

  /** The one input path of a terminal: keystrokes and typed commands, in order. */
  inputOf(terminalId: string): InputQueue {
    let input = this.inputs.get(terminalId);
    if (!input) {
      input = new InputQueue(
        (data) => this.api.write(terminalId, data),
        (error) => toasts.failure("The terminal did not take the input", error),
      );
      this.inputs.set(terminalId, input);
    }
    return input;
  }

  /** Sends text to a terminal as if typed. */
  type(terminalId: string, data: string): void {
    this.inputOf(terminalId).push(data);
  }

  private acceptsInput(terminalId: string): boolean {
    const status = this.statusOf(terminalId)?.status;
    return status === "running" || status === "waiting-input";
  }

  /** A read terminal's name, size, status and process as its newest output read gave them. */
  liveOf(terminalId: string): LiveState | undefined {
    return this.#live[terminalId];
  }

  /** Whether a start or pause of the workspace's terminals is under way, and which. */
  busyOf(workspaceId: string): "starting" | "pausing" | undefined {
    return this.#busy[workspaceId];
  }

  /**
   * The one status shown for a terminal: its newest output read's, else the
   * snapshot's (a terminal no view reads); undefined for one neither knows.
   */
  statusOf(terminalId: string): Pick<TerminalSnapshot, "status" | "exitCode"> | undefined {
    const live = this.#live[terminalId];
    if (live) return { status: live.status, exitCode: live.exitCode };
    const snapshot = this.snapshotOf(terminalId);
    return snapshot && { status: snapshot.status, exitCode: snapshot.exitCode };
  }

  /** Whether the terminal has ended or could not start, by its status shown. */
  hasEnded(terminalId: string): boolean {
    const status = this.statusOf(terminalId)?.status;
    return status === "exited" || status === "unavailable";
  }

  /** Whether the list of terminals running outside the shown workspace is open. */
  backgroundShown = $state(false);

  /** The terminals that run on outside `workspaceId`: other workspaces', the global one, agent runs'. */
  backgroundOf(workspaceId: string): TerminalSnapshot[] {
    return this.snapshots.filter((terminal) => terminal.workspaceId !== workspaceId && terminal.status !== "exited" && terminal.status !== "unavailable");
  }

  /** Opens or closes the list of background terminals (the snapshot keeps them current). */
  toggleBackground(open = !this.backgroundShown): void {
    this.backgroundShown = open;
  }

  snapshotOf(terminalId: string): TerminalSnapshot | undefined {
    return this.snapshots.find((terminal) => terminal.id === terminalId);
  }

  /** The name to show: the live one (a prompt or program title), else the stored one. */
  nameOf(terminalId: string, stored: string): string {
    return this.#live[terminalId]?.name || this.snapshotOf(terminalId)?.name || stored;
  }

  /**
   * The title of a tab: a Terminal tab shows the name the user gave it, and
   * while it keeps the name it was made with, the name of its first terminal:
   * a terminal added to it, or another one made active, leaves its title as it was.
   */
  tabTitle(tab: WorkspaceTab): string {
    if (tab.type !== "terminal") return tab.name || tab.type;
    if (tab.name && !isDefaultTabName(tab.name)) return tab.name;
    const first = terminalsOfTab(tab)[0];
    return first ? this.nameOf(first.id, first.name) : tab.name || "Terminal";
  }

  isRunning(workspaceId: string): boolean {
    return this.document.running.has(workspaceId);
  }

  /** Streams a terminal's output into `sink` until the returned function is called. */
  follow(terminalId: string, sink: Omit<FeedSink, "state">): () => void {
    const feed = new OutputFeed(
      // Deflated on the way where the page can inflate it.
      (id, offset, waitMs) => (canInflate() ? this.api.deflatedOutput(id, offset, waitMs).then(inflatedRead) : this.api.output(id, offset, waitMs)),
      terminalId,
      {
        ...sink,
        state: (read) => {
          const known = this.#live[terminalId];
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
          this.#live = {
            ...this.#live,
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
        waitMs: () => (this.inNativeWindow() || this.feedCount() <= LONG_POLLS_IN_A_BROWSER ? MAX_OUTPUT_WAIT_MS / 2 : 0),
        knownToRun: () => this.listedAsRunning(terminalId) || this.startingWorkspaceOf(terminalId),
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

  /** Whether this window's start of the workspace that holds the terminal is under way. */
  private startingWorkspaceOf(terminalId: string): boolean {
    return this.document.workspaces.some(
      (workspace) =>
        this.#busy[workspace.id] === "starting" &&
        workspace.tabs.some((tab) => tab.type === "terminal" && terminalsOfTab(tab).some((entry) => entry.id === terminalId)),
    );
  }

  /**
   * Reads again each terminal whose feeds wait for a wake while the snapshot
   * shown lists it as running: a tab written here, a restored start, or a
   * start elsewhere started it after its view's last read. Every snapshot
   * shown counts, not only one whose status differs: two snapshots may both
   * list it as running while its view read it as ended or not there between
   * them.
   */
  private resumeListed(listed: TerminalSnapshot[]): void {
    for (const terminal of listed) {
      if (terminal.status === "exited" || terminal.status === "unavailable") continue;
      for (const feed of this.feeds.get(terminal.id) ?? []) if (feed.waitingForWake) feed.wake();
    }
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

  /**
   * Whether a workspace waits for the user to start it: the user paused it
   * (in any page; the back end keeps that until a start), or its start
   * failed in this window.
   */
  heldBack(workspaceId: string): boolean {
    return this.document.paused.has(workspaceId) || Boolean(this.failedStarts[workspaceId]);
  }

  /** Starts a workspace's terminals unless it is held back or this window already started it on its own once. */
  startOnce(workspaceId: string): void {
    if (this.heldBack(workspaceId) || this.#busy[workspaceId] || this.autoStarted.has(workspaceId)) return;
    this.autoStarted.add(workspaceId);
    void this.startWorkspace(workspaceId);
  }

  /** Starts every terminal of a workspace's Terminal tabs (continuing from their transcripts). */
  async startWorkspace(workspaceId: string): Promise<boolean> {
    if (this.#busy[workspaceId]) return false;
    const { [workspaceId]: _, ...rest } = this.failedStarts;
    this.failedStarts = rest;
    const done = await this.runtimeChange(workspaceId, "starting", "The workspace's terminals could not be started", async () => {
      // Measured before the start is under way as this page's command: until
      // then what others change (a tab written elsewhere, a run's end) is
      // shown at once, not after the answer. On a loaded machine the
      // measure waits for xterm.js and the fonts for a second or more.
      const sizes = await this.document.terminalSizesOf(workspaceId);
      // Started meanwhile (a new workspace's terminals, which the back end
      // starts itself after it announced the workspace; another page's
      // start): a start now would end those shells and begin new ones.
      await this.document.read().catch(() => {});
      if (this.isRunning(workspaceId)) return null;
      return () => this.api.startWorkspace(workspaceId, sizes);
    });
    // A failed start is not tried again on its own; the user starts it.
    if (!done) this.failedStarts = { ...this.failedStarts, [workspaceId]: true };
    return done;
  }

  /**
   * Ends a workspace's terminals, their transcripts saved. The back end
   * keeps it paused (its answer says so) until the user starts it.
   */
  pauseWorkspace(workspaceId: string): Promise<boolean> {
    return this.runtimeChange(workspaceId, "pausing", "The workspace could not be paused", async () => () => this.api.pauseWorkspace(workspaceId));
  }

  /**
   * One start or pause of a workspace at a time; `prepare` readies its
   * command (none: there is nothing to do), whose reply goes to the
   * document's store.
   */
  private async runtimeChange(
    workspaceId: string,
    what: "starting" | "pausing",
    failure: string,
    prepare: () => Promise<(() => Promise<WorkspaceRuntimeReply>) | null>,
  ): Promise<boolean> {
    if (this.#busy[workspaceId]) return false;
    this.#busy = { ...this.#busy, [workspaceId]: what };
    const done = await attempt(failure, async () => {
      const command = await prepare();
      if (command) await this.document.showRuntimeAnswer(command);
      this.wake();
    });
    const { [workspaceId]: _, ...others } = this.#busy;
    this.#busy = others;
    return done.ok;
  }

  async restart(terminalId: string): Promise<boolean> {
    const done = await attempt("The terminal could not be restarted", async () => {
      await this.document.showAnswer(() => this.api.restart(terminalId));
      this.wake([terminalId]);
    });
    return done.ok;
  }

  async stop(terminalId: string): Promise<boolean> {
    const done = await attempt("The terminal could not be stopped", async () => {
      await this.document.showAnswer(() => this.api.stop(terminalId));
      this.wake([terminalId]);
    });
    return done.ok;
  }

  /**
   * Applies one edit to a Terminal tab of a workspace and writes the
   * workspace's complete tab set. True when the stored set holds the edit
   * (an edit that changes nothing writes nothing); false when the edit is not
   * possible or the write was refused (the stored tabs are shown again).
   */
  private async editTab(workspaceId: string, tabId: string, edit: (tab: WorkspaceTab) => WorkspaceTab | null): Promise<boolean> {
    const state = this.document.tabStateOf(workspaceId);
    const tab = state?.tabs.find((candidate) => candidate.id === tabId && candidate.type === "terminal");
    if (!state || !tab) return false;
    const next = edit(tab);
    if (!next) return false;
    if (next === tab) return true;
    return this.document.writeTabs(workspaceId, {
      ...state,
      tabs: state.tabs.map((candidate) => (candidate.id === tabId ? next : candidate)),
    });
  }

  /**
   * Adds a terminal of `profile` to a Terminal tab; a running workspace
   * starts it. One of the user's own profiles starts as a shell that runs its command line.
   */
  addTerminal(workspaceId: string, tabId: string, profile: ProfileChoice): Promise<boolean> {
    const shell = profile.custom ? shellForCustom(this.catalogue) : null;
    if (profile.custom && !shell) return Promise.resolve(false);
    const id = newId();
    const workspaceTabs = this.document.tabStateOf(workspaceId)?.tabs ?? [];
    return this.editTab(workspaceId, tabId, (tab) => {
      const next = addTerminal(tab, shell ? { ...shell, name: profile.name } : profile, id, workspaceTabs);
      if (!next) toasts.failure("The terminal could not be added", `A Terminal tab holds at most ${MAX_TAB_TERMINALS} terminals.`);
      else if (profile.custom) this.launches = { ...this.launches, [id]: profileCommandLine(profile.custom) };
      return next;
    });
  }

  /** Removes a terminal from its tab; the back end ends it. */
  removeTerminal(workspaceId: string, tabId: string, terminalId: string): Promise<boolean> {
    return this.editTab(workspaceId, tabId, (tab) => removeTerminal(tab, terminalId));
  }

  renameTerminal(workspaceId: string, tabId: string, terminalId: string, name: string): Promise<boolean> {
    return this.editTab(workspaceId, tabId, (tab) => renameTerminal(tab, terminalId, name));
  }

  /** Changes a terminal's profile, model, effort or permission mode; a running one starts again with them. */
  reconfigureTerminal(workspaceId: string, tabId: string, terminalId: string, change: TerminalSettingsChange): Promise<boolean> {
    return this.withOwnProfile(terminalId, change, (settings) => this.editTab(workspaceId, tabId, (tab) => reconfigureTerminal(tab, terminalId, settings!)));
  }

  /**
   * Writes a terminal's new settings; one of the user's own profiles is
   * stored as the shell it runs in, and its command line is typed once the
   * terminal runs again after the write.
   */
  private async withOwnProfile(
    terminalId: string | undefined,
    settings: TerminalSettingsChange | undefined,
    write: (settings: TerminalSettingsChange | undefined) => Promise<boolean>,
  ): Promise<boolean> {
    const custom = settings?.profile.custom;
    if (!settings || !custom || !terminalId) return write(settings);
    const shell = shellForCustom(this.catalogue);
    if (!shell) return false;
    const done = await write({ ...settings, profile: shell });
    if (done) this.launches = { ...this.launches, [terminalId]: profileCommandLine(custom) };
    return done;
  }

  /** Renames the tab and changes its active terminal's name and settings in one write. */
  updateTab(
    workspaceId: string,
    tabId: string,
    change: { tabName: string; terminalId?: string; terminalName?: string; settings?: TerminalSettingsChange },
  ): Promise<boolean> {
    return this.withOwnProfile(change.terminalId, change.settings, (settings) =>
      this.editTab(workspaceId, tabId, (tab) => {
        let next = renameTab(tab, change.tabName);
        if (change.terminalId && change.terminalName !== undefined) next = renameTerminal(next, change.terminalId, change.terminalName);
        if (change.terminalId && settings) next = reconfigureTerminal(next, change.terminalId, settings);
        return next;
      }),
    );
  }

  setLayout(workspaceId: string, tabId: string, layout: TerminalLayout): Promise<boolean> {
    return this.editTab(workspaceId, tabId, (tab) => setLayout(tab, layout));
  }

  chooseTerminal(workspaceId: string, tabId: string, terminalId: string): Promise<boolean> {
    return this.editTab(workspaceId, tabId, (tab) => chooseTerminal(tab, terminalId));
  }

  /** Moves a divider of the tab's grid; see `moveDivider`. */
  moveDivider(workspaceId: string, tabId: string, axis: "columns" | "rows", index: number, position: number): Promise<boolean> {
    return this.editTab(workspaceId, tabId, (tab) => moveDivider(tab, axis, index, position));
  }

  /** Starts (or replaces) the global terminal in `cwd`; its id, or null when refused. */
  async startGlobal(cwd: string, profile: ProfileChoice): Promise<string | null> {
    const shell = profile.custom ? shellForCustom(this.catalogue) : profile;
    if (!shell) return null;
    return attemptOr(
      "The global terminal could not be started",
      async () => {
        await this.document.showAnswer(() => this.api.startGlobal(cwd, shell.id));
        const global = this.snapshots.find((terminal) => terminal.workspaceId === GLOBAL_TERMINAL_KEY);
        if (global && profile.custom) this.launches = { ...this.launches, [global.id]: profileCommandLine(profile.custom) };
        if (global) this.wake([global.id]);
        return global?.id ?? null;
      },
      null,
    );
  }

  /** Tells a terminal the pane's size; an ended or not yet started one has none to set, and the next read of a live one sends it again. */
  resize(terminalId: string, cols: number, rows: number): void {
    this.api.resize(terminalId, cols, rows).catch(() => {});
  }

  /** Writes a program's clipboard text (OSC 52); the back end refuses it unless the preferences allow it. */
  writeClipboard(text: string): void {
    void attempt("The terminal's copy was refused", () => this.api.writeClipboard(text));
  }
}

export const terminals = new TerminalsStore();
