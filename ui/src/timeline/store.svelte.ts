// The history as the page shows it: pages fetched newest first through the
// listing command with the filters it takes (workspace, task, run, text);
// the kind narrows the fetched events here, as the command has no kind
// filter. A reply to an older request is dropped.

import { attempt } from "../base/attempt";
import { toasts } from "../base/toasts.svelte";
import { LatestAnswer } from "../base/latest_answer";
import { errorText } from "../transport/errors";
import { exportContent } from "./export";
import { LoadedEvents } from "./loaded_events";
import type { TimelineExportFormat } from "../transport/wire.generated";
import { timelineApi, type ExportRequest, type StorageDiagnostics, type TimelineEvent, type TimelineRequest } from "./api";

const PAGE = 200;
// The export command takes at most 10 MiB.
const EXPORT_BYTES = 10 * 1024 * 1024 - 64 * 1024;
const utf8 = new TextEncoder();

export interface HistoryFilters {
  workspaceId: string;
  taskId: string;
  runId: string;
  kind: string;
  text: string;
}

/** What a TimelineStore works with; each defaults to the window's own. */
export interface TimelineStoreOptions {
  api?: typeof timelineApi;
}

export class TimelineStore {
  private readonly api: typeof timelineApi;

  #filters = $state<HistoryFilters>({ workspaceId: "", taskId: "", runId: "", kind: "", text: "" });
  get filters(): Readonly<HistoryFilters> {
    return this.#filters;
  }
  /** Changes the filters named; the others stay. */
  filter(changes: Partial<HistoryFilters>): void {
    Object.assign(this.#filters, changes);
  }
  // Newest first. The pages are kept outside the reactive state (a million
  // events are never proxied nor copied); `version` tells readers they changed.
  private pages = new LoadedEvents();
  private version = $state(0);
  total = $state<number | null>(null);
  hasMore = $state(false);
  #loading = $state(false);
  get loading() {
    return this.#loading;
  }
  error = $state("");
  diagnostics = $state.raw<StorageDiagnostics | null>(null);
  private cursor: number | null = null;
  private latest = new LatestAnswer();

  constructor(options: TimelineStoreOptions = {}) {
    this.api = options.api ?? timelineApi;
  }

  /** How many events are loaded, of any kind. */
  get loaded(): number {
    void this.version;
    return this.pages.loaded;
  }

  /** How many of the loaded events the kind filter lets through. */
  get shownCount(): number {
    return this.shownEvents().length;
  }

  /** The shown events from `first` to `last` (exclusive), newest first. */
  shownSlice(first: number, last: number): TimelineEvent[] {
    return this.shownEvents().slice(first, last);
  }

  findShown(id: string): TimelineEvent | undefined {
    return this.shownEvents().find((event) => event.id === id);
  }

  get kinds(): readonly string[] {
    void this.version;
    return this.pages.kinds;
  }

  private shownEvents(): readonly TimelineEvent[] {
    void this.version;
    this.pages.narrow(this.filters.kind);
    return this.pages.shown;
  }

  private changePages(change: (pages: LoadedEvents) => void): void {
    change(this.pages);
    this.version += 1;
  }

  request(beforeSequence?: number): TimelineRequest {
    const { workspaceId, taskId, runId, text } = this.filters;
    return {
      limit: PAGE,
      beforeSequence,
      workspaceId: workspaceId || undefined,
      taskId: taskId || undefined,
      runId: runId || undefined,
      query: text.trim() || undefined,
    };
  }

  /** Starts again from the newest event with the current filters. */
  async reload(): Promise<void> {
    const ticket = this.latest.begin();
    this.#loading = true;
    this.error = "";
    try {
      const page = await this.api.list(this.request());
      if (!ticket.current) return;
      this.changePages((pages) => {
        pages.clear();
        pages.append([...page.events].reverse());
      });
      this.total = page.total;
      this.hasMore = page.hasMore;
      this.cursor = page.nextBeforeSequence;
    } catch (error) {
      if (!ticket.current) return;
      this.changePages((pages) => pages.clear());
      this.total = null;
      this.hasMore = false;
      this.error = errorText(error);
    } finally {
      if (ticket.current) this.#loading = false;
    }
  }

  /** Fetches the next older page, once at a time. */
  async more(): Promise<void> {
    if (this.loading || !this.hasMore || this.cursor === null) return;
    const ticket = this.latest.join();
    this.#loading = true;
    try {
      const page = await this.api.list(this.request(this.cursor));
      if (!ticket.current) return;
      this.changePages((pages) => pages.append([...page.events].reverse()));
      this.total = page.total;
      this.hasMore = page.hasMore;
      this.cursor = page.nextBeforeSequence;
    } catch (error) {
      if (ticket.current) this.error = errorText(error);
    } finally {
      if (ticket.current) this.#loading = false;
    }
  }

  async loadDiagnostics(): Promise<void> {
    await attempt("The history's storage figures could not be read", async () => (this.diagnostics = await this.api.diagnostics()));
  }

  async cleanup(): Promise<void> {
    await attempt("The history could not be cleaned up", async () => {
      const result = await this.api.cleanup();
      toasts.info("History cleaned up", `${result.deletedEvents} events deleted.`);
      await Promise.all([this.loadDiagnostics(), this.reload()]);
    });
  }

  /** Every event the filters match (up to what one export holds), newest first. */
  async collect(): Promise<{ events: TimelineEvent[]; complete: boolean }> {
    const collected: TimelineEvent[] = [];
    let bytes = 2;
    let before: number | undefined;
    for (;;) {
      const page = await this.api.list(this.request(before));
      for (const event of [...page.events].reverse()) {
        if (this.filters.kind && event.type !== this.filters.kind) continue;
        const size = utf8.encode(JSON.stringify(event)).length + 160;
        if (bytes + size > EXPORT_BYTES) return { events: collected, complete: false };
        bytes += size;
        collected.push(event);
      }
      if (!page.hasMore || page.nextBeforeSequence === null) return { events: collected, complete: true };
      before = page.nextBeforeSequence;
    }
  }

  /** What the filters match as one export document, and the file name to suggest for it. */
  async exportDocument(format: TimelineExportFormat): Promise<ExportDocument> {
    const { events, complete } = await this.collect();
    const stamp = new Date().toISOString().slice(0, 10);
    return {
      content: exportContent(events, format),
      defaultName: `quillmarrow-history-${stamp}.${format === "json" ? "json" : "md"}`,
      format,
      count: events.length,
      complete,
    };
  }

  /** Exports what the filters match to the file the window's save dialog gives; the written path, or null when nothing was chosen. */
  async exportTo(format: TimelineExportFormat): Promise<string | null> {
    const document = await this.exportDocument(format);
    const written = await this.api.saveExport({
      content: document.content,
      defaultName: document.defaultName,
      format,
    });
    if (written) this.reportCut(document);
    return written;
  }

  /** Says so when an export holds only the newest of the matching events. */
  reportCut(document: ExportDocument): void {
    if (!document.complete) toasts.info("Export cut short", `The newest ${document.count} events fit in one export.`);
  }
}

/** The export request, with how many events it holds and whether they are all that matched. */
export interface ExportDocument extends ExportRequest {
  count: number;
  complete: boolean;
}

export const timeline = new TimelineStore();
