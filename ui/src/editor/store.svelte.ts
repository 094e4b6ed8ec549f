// The editor's view of a workspace's files: the tree as far as it was
// opened, kept current by the workspace watcher while an editor shows the
// workspace; files changed outside the editor; the content search session;
// and where a file asked to be opened should put its cursor.

import { attempt, settle } from "../base/attempt";
import { LatestAnswer, type Ticket } from "../base/latest_answer";
import { errorText } from "../transport/errors";
import { editorApi, type DirectoryEntry, type SearchHit, type WatcherEvent, type WorkspaceFile } from "./api";
import type { EditorContents } from "./codemirror";
import { parentOf, relativeTo } from "./paths";
import { matchingLines, type LineCounts, type SearchState } from "./search_summary";

const WATCH_WAIT_MS = 10_000;
const SEARCH_WAIT_MS = 250;
// Files whose matching lines are counted at once.
const COUNTS_AT_ONCE = 4;
const RETRY_MS = 2_000;

export class WorkspaceFiles {
  /** Each opened folder's entries ("" is the workspace's own). */
  entries = $state.raw<Record<string, DirectoryEntry[]>>({});
  expanded = $state.raw<ReadonlySet<string>>(new Set([""]));
  /** Files changed by something other than this editor since it last read or wrote them. */
  changedOutside = $state.raw<ReadonlySet<string>>(new Set());
  listError = $state<string | null>(null);
  watcherError = $state<string | null>(null);
  watching = $state(false);

  /** The revision each path had when this editor last read or wrote it. */
  private known = new Map<string, string>();
  private listeners = new Set<(path: string, event: WatcherEvent) => void>();
  private users = 0;
  private watcherId: string | null = null;
  private root = "";
  private watcher = new LatestAnswer();

  private readonly api: typeof editorApi;

  constructor(
    readonly workspaceId: string,
    options: { api?: typeof editorApi } = {},
  ) {
    this.api = options.api ?? editorApi;
  }

  /** Reads a folder's entries; git's own `.git` (a worktree's is a file) is not the user's, and is left out. */
  async list(folder: string): Promise<void> {
    const listed = await settle(() => this.api.listDirectory(this.workspaceId, folder));
    if (listed.ok) this.entries = { ...this.entries, [folder]: listed.value.filter((entry) => entry.name !== ".git") };
    this.listError = listed.ok ? null : listed.error;
  }

  toggle(folder: string): void {
    const next = new Set(this.expanded);
    if (next.has(folder)) next.delete(folder);
    else {
      next.add(folder);
      if (!this.entries[folder]) void this.list(folder);
    }
    this.expanded = next;
  }

  /** Records that the editor read or wrote `revision` of a file: it is no longer changed outside. */
  remember(relativePath: string, revision: string): void {
    this.known.set(relativePath, revision);
    if (this.changedOutside.has(relativePath)) {
      const next = new Set(this.changedOutside);
      next.delete(relativePath);
      this.changedOutside = next;
    }
  }

  /**
   * Asks the disk whether an open file is still as the editor last read or
   * wrote it: "removed", "changed", or null when it is the same. Nothing is
   * flagged when the question itself fails; the watcher still reports.
   */
  async checkOnDisk(relativePath: string, seen: { modifiedAt: number; size: number }): Promise<"changed" | "removed" | null> {
    try {
      const stat = await this.api.statFile(this.workspaceId, relativePath);
      if (!stat.exists) return "removed";
      return stat.modifiedAt !== seen.modifiedAt || stat.size !== seen.size ? "changed" : null;
    } catch {
      return null;
    }
  }

  /** Hears of changes to files; returns the unsubscriber. */
  onChange(listener: (path: string, event: WatcherEvent) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** An editor shows this workspace: the tree loads and the watcher runs until the last one leaves. */
  acquire(): () => void {
    this.users++;
    if (this.users === 1) {
      if (!this.entries[""]) void this.list("");
      void this.watch(this.watcher.begin());
    }
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.users--;
      if (this.users === 0) {
        this.watcher.drop();
        void this.unwatch();
      }
    };
  }

  private async unwatch(): Promise<void> {
    const id = this.watcherId;
    this.watcherId = null;
    this.watching = false;
    if (id) await this.api.stopWatcher(this.workspaceId, id).catch(() => false);
  }

  private async watch(ticket: Ticket): Promise<void> {
    while (ticket.current) {
      try {
        if (!this.watcherId) {
          const started = await this.api.startWatcher(this.workspaceId);
          if (!ticket.current) {
            await this.api.stopWatcher(this.workspaceId, started.watcherId).catch(() => false);
            return;
          }
          this.watcherId = started.watcherId;
          this.root = started.workspacePath;
          this.watching = true;
          this.watcherError = null;
        }
        const poll = await this.api.pollWatcher(this.workspaceId, this.watcherId, WATCH_WAIT_MS);
        if (!ticket.current) return;
        if (poll.error) this.watcherError = poll.error;
        if (poll.stopped) {
          this.watcherId = null;
          this.watching = false;
        }
        if (poll.rescanRequired) await this.rescan();
        this.receive(poll.events);
      } catch (error) {
        if (!ticket.current) return;
        this.watcherError = errorText(error);
        this.watcherId = null;
        this.watching = false;
        await new Promise((done) => setTimeout(done, RETRY_MS));
      }
    }
  }

  private async rescan(): Promise<void> {
    await Promise.all(Object.keys(this.entries).map((folder) => this.list(folder)));
  }

  private receive(events: WatcherEvent[]): void {
    const folders = new Set<string>();
    const changed = new Set(this.changedOutside);
    for (const event of events) {
      const path = relativeTo(this.root, event.path);
      if (path === null) continue;
      if (event.kind.type !== "modified") {
        folders.add(parentOf(path));
        if (event.kind.from) {
          const from = relativeTo(this.root, event.kind.from);
          if (from !== null) folders.add(parentOf(from));
        }
      }
      const ours = event.revision !== null && this.known.get(path) === event.revision;
      if (!ours && event.kind.type !== "removed") changed.add(path);
      for (const listener of this.listeners) listener(path, event);
    }
    this.changedOutside = changed;
    for (const folder of folders) if (this.entries[folder]) void this.list(folder);
  }
}

/** A content search of one workspace: results stream in by poll until it ends or is cancelled. */
export class ContentSearch {
  state = $state.raw<SearchState>({ query: "", results: [], status: "idle", truncated: false, error: null });
  /** The matching lines of each hit's file, counted from its text as the hits arrive. */
  lineCounts = $state.raw<LineCounts>(new Map());
  private searchId: string | null = null;
  private toCount: { path: string; ticket: Ticket }[] = [];
  private counting = 0;
  private latest = new LatestAnswer();

  private readonly api: typeof editorApi;

  constructor(
    readonly workspaceId: string,
    options: { api?: typeof editorApi } = {},
  ) {
    this.api = options.api ?? editorApi;
  }

  async start(query: string): Promise<void> {
    await this.cancel();
    const ticket = this.latest.begin();
    this.state = { query, results: [], status: "running", truncated: false, error: null };
    this.lineCounts = new Map();
    this.toCount = [];
    try {
      const { searchId } = await this.api.startSearch(this.workspaceId, query, "content");
      if (!ticket.current) {
        await this.api.cancelSearch(this.workspaceId, searchId).catch(() => false);
        return;
      }
      this.searchId = searchId;
      for (;;) {
        const page = await this.api.pollSearch(this.workspaceId, searchId, SEARCH_WAIT_MS);
        if (!ticket.current) return;
        // When the first results arrived, so the time until they show can be measured (bench/ reads it).
        if (page.results.length && !this.state.results.length) performance.mark(`search-results ${query}`);
        for (const hit of page.results) this.toCount.push({ path: hit.relativePath, ticket });
        this.countLines(query);
        this.state = {
          query,
          results: page.results.length ? [...this.state.results, ...page.results] : this.state.results,
          status: page.done ? page.status : "running",
          truncated: page.truncated || this.state.truncated,
          error: page.error,
        };
        if (page.done) break;
      }
      this.searchId = null;
    } catch (error) {
      if (!ticket.current) return;
      this.searchId = null;
      this.state = { ...this.state, status: "error", error: errorText(error) };
    }
  }

  // Reads the hits' files a few at a time; a newer search drops what an older one still counts.
  private countLines(query: string): void {
    while (this.counting < COUNTS_AT_ONCE && this.toCount.length) {
      const { path, ticket } = this.toCount.shift()!;
      if (!ticket.current) continue;
      this.counting += 1;
      void settle(() => this.api.readFile(this.workspaceId, path)).then((read) => {
        this.counting -= 1;
        if (ticket.current) {
          const count = read.ok && read.value.kind === "text" ? matchingLines(read.value.content, query) : null;
          this.lineCounts = new Map(this.lineCounts).set(path, count);
        }
        this.countLines(query);
      });
    }
  }

  async cancel(): Promise<void> {
    const id = this.searchId;
    this.latest.drop();
    this.searchId = null;
    if (this.state.status === "running") this.state = { ...this.state, status: "cancelled" };
    if (id) await attempt("The search could not be stopped", () => this.api.cancelSearch(this.workspaceId, id));
  }
}

/** A file tab's unsaved edits while its editor is not on screen, and the file as it was read or last saved. */
export interface HeldEdits {
  workspaceId: string;
  relativePath: string;
  contents: EditorContents;
  file: WorkspaceFile;
}

/** What an EditorStore works with; each defaults to the window's own. */
export interface EditorStoreOptions {
  api?: typeof editorApi;
}

export class EditorStore {
  private readonly api: typeof editorApi;

  private files = new Map<string, WorkspaceFiles>();
  private searches = new Map<string, ContentSearch>();
  /** Where a file opened from a search, a symbol or a definition puts its cursor (1-based line and column). */
  private reveals = new Map<string, { line: number; column: number }>();
  /**
   * Unsaved edits by file tab, while the tab's editor is away (the user is on
   * another page, tab or workspace): the page keeps no editor it does not
   * show, and the tab shows its edits again when it comes back.
   */
  private held = new Map<string, HeldEdits>();
  #searchOpen = $state(false);
  get searchOpen() {
    return this.#searchOpen;
  }
  showSearch(searchOpen: boolean): void {
    this.#searchOpen = searchOpen;
  }
  #openFileOpen = $state(false);
  get openFileOpen() {
    return this.#openFileOpen;
  }
  showOpenFile(openFileOpen: boolean): void {
    this.#openFileOpen = openFileOpen;
  }
  /** The workspace's file tree beside its panes. */
  #filesOpen = $state(false);
  get filesOpen() {
    return this.#filesOpen;
  }
  showFiles(filesOpen: boolean): void {
    this.#filesOpen = filesOpen;
  }
  /** The editor that last had the focus (its palette actions are offered), or null. */
  #focusedEditor = $state.raw<object | null>(null);
  get focusedEditor() {
    return this.#focusedEditor;
  }
  focusEditor(focusedEditor: object | null): void {
    this.#focusedEditor = focusedEditor;
  }

  constructor(options: EditorStoreOptions = {}) {
    this.api = options.api ?? editorApi;
  }

  filesOf(workspaceId: string): WorkspaceFiles {
    let files = this.files.get(workspaceId);
    if (!files) this.files.set(workspaceId, (files = new WorkspaceFiles(workspaceId, { api: this.api })));
    return files;
  }

  /**
   * Files of a workspace whose names match `query`, best first. Git's own
   * files are not the user's: the walk skips a `.git` folder, but a
   * worktree's `.git` is a file that points to its repository.
   */
  async findFiles(workspaceId: string, query: string): Promise<SearchHit[]> {
    const hits = await this.api.searchFiles(workspaceId, query, "files");
    return hits.filter((hit) => !hit.relativePath.split("/").includes(".git"));
  }

  searchOf(workspaceId: string): ContentSearch {
    let search = this.searches.get(workspaceId);
    if (!search) this.searches.set(workspaceId, (search = new ContentSearch(workspaceId, { api: this.api })));
    return search;
  }

  requestReveal(workspaceId: string, relativePath: string, line: number, column = 1): void {
    this.reveals.set(`${workspaceId}\n${relativePath}`, { line, column });
    this.revealTick++;
  }

  takeReveal(workspaceId: string, relativePath: string): { line: number; column: number } | null {
    const key = `${workspaceId}\n${relativePath}`;
    const found = this.reveals.get(key) ?? null;
    this.reveals.delete(key);
    return found;
  }

  /**
   * Keeps a tab's unsaved edits until its editor shows again. A closed tab
   * keeps none (its draft stays, as for a crash); `isOpen` tells which tabs
   * are open, and the edits of those closed meanwhile are let go.
   */
  holdEdits(tabId: string, edits: HeldEdits, isOpen: (tabId: string) => boolean): void {
    for (const id of [...this.held.keys()]) if (!isOpen(id)) this.held.delete(id);
    if (isOpen(tabId)) this.held.set(tabId, edits);
  }

  /** The unsaved edits held for a tab of this file, taken (null when there are none). */
  takeEdits(tabId: string, workspaceId: string, relativePath: string): HeldEdits | null {
    const found = this.held.get(tabId);
    this.held.delete(tabId);
    return found && found.workspaceId === workspaceId && found.relativePath === relativePath ? found : null;
  }

  /** Bumped with every reveal, so an open editor notices one for its file. */
  revealTick = $state(0);
}

export const editor = new EditorStore();
