// The repository index of each workspace as the window shows it: started
// when an editor shows the workspace, polled for progress while it works,
// wherever the work was started (an editor, the palette).

import { counted } from "../base/counts";
import { attempt, settle } from "../base/attempt";
import { Poller } from "../base/poller";
import { errorText } from "../transport/errors";
import { indexApi, type IndexPoll, type IndexSymbol } from "./api";

const POLL_MS = 400;

export class WorkspaceIndex {
  progress = $state.raw<IndexPoll | null>(null);
  error = $state<string | null>(null);
  // The status bar shows the progress with or without an editor open, so
  // the poll goes on until the work is done, not while an editor holds it.
  private readonly poller = new Poller(async () => {
    if (this.stopped) return false;
    try {
      const progress = await this.api.poll(this.workspaceId);
      // A poll answered after the index was stopped tells nothing new.
      if (this.stopped) return false;
      this.progress = progress;
      this.error = this.progress.error;
    } catch (error) {
      // A stopped index has no worker to poll: that is its state, not a fault.
      if (!this.stopped) this.error = errorText(error);
      return false;
    }
    return this.running || (this.progress?.pendingPaths ?? 0) > 0;
  }, POLL_MS);
  private users = 0;
  /** Stopped from the window: polls end until it is started again. */
  private stopped = false;

  private readonly api: typeof indexApi;

  constructor(
    readonly workspaceId: string,
    options: { api?: typeof indexApi } = {},
  ) {
    this.api = options.api ?? indexApi;
  }

  get running(): boolean {
    return this.progress?.status === "starting" || this.progress?.status === "indexing";
  }

  acquire(): () => void {
    if (++this.users === 1) void this.start();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.users--;
    };
  }

  async start(): Promise<void> {
    this.stopped = false;
    const started = await settle(async () => {
      await this.api.start(this.workspaceId);
      this.error = null;
      await this.poll();
    });
    if (!started.ok) this.error = started.error;
  }

  async stop(): Promise<void> {
    await attempt("The index could not be stopped", async () => {
      await this.api.stop(this.workspaceId);
      this.stopped = true;
      this.error = null;
      if (this.progress) this.progress = { ...this.progress, status: "stopped", pendingPaths: 0 };
    });
  }

  /** Reads the whole workspace again, starting the index when it was stopped. */
  async rescan(): Promise<void> {
    this.stopped = false;
    await attempt("The index could not be refreshed", async () => {
      // A fresh index reads everything; a running one is told to read it all again.
      const started = await this.api.start(this.workspaceId);
      if (started.status !== "starting") await this.api.invalidate(this.workspaceId, undefined, true);
      this.error = null;
      await this.poll();
    });
  }

  /** A saved file is read again. */
  invalidate(relativePath: string): void {
    this.api.invalidate(this.workspaceId, relativePath).then(
      () => this.poll(),
      () => {},
    );
  }

  poll(): Promise<void> {
    return this.poller.now();
  }

  async query(text: string): Promise<IndexSymbol[]> {
    if (!text.trim()) return [];
    return (await this.api.query(this.workspaceId, text, 100)).symbols;
  }
}

/** What an IndexStore works with; each defaults to the window's own. */
export interface IndexStoreOptions {
  api?: typeof indexApi;
}

export class IndexStore {
  private readonly api: typeof indexApi;

  private indexes = new Map<string, WorkspaceIndex>();
  #symbolPickerOpen = $state(false);
  get symbolPickerOpen() {
    return this.#symbolPickerOpen;
  }
  showSymbolPicker(symbolPickerOpen: boolean): void {
    this.#symbolPickerOpen = symbolPickerOpen;
  }

  constructor(options: IndexStoreOptions = {}) {
    this.api = options.api ?? indexApi;
  }

  of(workspaceId: string): WorkspaceIndex {
    let index = this.indexes.get(workspaceId);
    if (!index) this.indexes.set(workspaceId, (index = new WorkspaceIndex(workspaceId, { api: this.api })));
    return index;
  }
}

export const repositoryIndex = new IndexStore();

export function indexProgressText(progress: IndexPoll | null, error: string | null): string {
  if (error) return `Index: ${error}`;
  if (!progress) return "";
  const counts = `${counted(progress.indexedFiles, "file")}, ${counted(progress.symbols, "symbol")}`;
  switch (progress.status) {
    case "starting":
      return "Index: starting…";
    case "indexing":
      return `Indexing… ${counts}${progress.pendingPaths ? `, ${progress.pendingPaths} waiting` : ""}`;
    case "ready":
      return `Index ready: ${counts}`;
    default:
      return `Index ${progress.status}: ${counts}`;
  }
}
