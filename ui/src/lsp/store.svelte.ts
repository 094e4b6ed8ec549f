// Language servers as the editor uses them: which servers exist (and their
// install), and each workspace's sessions and diagnostics (by poll while a
// document is open). The documents the editor holds open, with their
// feature requests, are in document.svelte.ts.

import { attempt, settle } from "../base/attempt";
import { toasts } from "../base/toasts.svelte";
import { errorText } from "../transport/errors";
import { lspPanel } from "./panel.svelte";
import { lspApi, type DiagnosticsEvent, type LanguageServerInfo, type LspDiagnostic, type LspLanguage, type LspSession } from "./api";

const POLL_WAIT_MS = 10_000;
const RETRY_MS = 2_000;

/** The events kept per document until this page's reply names the version they describe. */
const KEPT_EVENTS = 16;
/** The versions of its own texts a page remembers per document. */
const KEPT_VERSIONS = 64;

/**
 * Another page may hold the same document with another text, and the server
 * holds one text per document: whichever page sent last. Every page reads
 * every event; one of a document this page holds is shown only when it
 * describes a text this page sent (its session and version), so each page
 * shows the diagnostics of its own text.
 */
export class WorkspaceServers {
  sessions = $state.raw<LspSession[]>([]);
  /** The latest diagnostics of each document, by relative path. */
  diagnostics = $state.raw<Record<string, LspDiagnostic[]>>({});
  pollError = $state<string | null>(null);
  private openDocuments = 0;
  private polling = false;
  /** The poll's cursor: the events before it were read. */
  private cursor = 0;
  /** The documents this page opened, by language and relative path. */
  private held = new Set<string>();
  /** The texts this page sent of each document it holds, as "session version". */
  private sent = new Map<string, Set<string>>();
  /** The latest events of each document this page holds, numbered in the order they came, and the one shown. */
  private events = new Map<string, { order: number; event: DiagnosticsEvent }[]>();
  private shown = new Map<string, number>();
  private order = 0;

  /** The language-server commands, which the documents of this workspace send too. */
  readonly api: typeof lspApi;

  constructor(
    readonly workspaceId: string,
    options: { api?: typeof lspApi } = {},
  ) {
    this.api = options.api ?? lspApi;
  }

  session(language: LspLanguage): LspSession | undefined {
    return this.sessions.find((session) => session.language === language);
  }

  noteSession(session: LspSession): void {
    this.sessions = [...this.sessions.filter((other) => other.language !== session.language), session];
  }

  documentOpened(language: LspLanguage, relativePath: string): void {
    this.openDocuments++;
    this.held.add(heldKey(language, relativePath));
    if (!this.polling) void this.pollLoop();
  }

  /** Whether this page holds the document open itself. */
  holds(language: LspLanguage, relativePath: string): boolean {
    return this.held.has(heldKey(language, relativePath));
  }

  documentClosed(language: LspLanguage, relativePath: string): void {
    this.openDocuments = Math.max(0, this.openDocuments - 1);
    const key = heldKey(language, relativePath);
    this.held.delete(key);
    this.sent.delete(key);
    this.events.delete(key);
    this.shown.delete(key);
    const { [relativePath]: _, ...rest } = this.diagnostics;
    this.diagnostics = rest;
  }

  /** This page's text of a document reached the server under this session and version. */
  noteSent(language: LspLanguage, relativePath: string, sessionId: string, version: number): void {
    const key = heldKey(language, relativePath);
    const versions = this.sent.get(key) ?? new Set<string>();
    versions.add(`${sessionId} ${version}`);
    if (versions.size > KEPT_VERSIONS) versions.delete(versions.values().next().value!);
    this.sent.set(key, versions);
    const shown = this.mine(key);
    if (shown) this.diagnostics = { ...this.diagnostics, [relativePath]: shown };
  }

  private noteEvents(events: DiagnosticsEvent[]): void {
    const next = { ...this.diagnostics };
    for (const event of events) {
      const key = heldKey(event.language, event.relativePath);
      if (!this.held.has(key)) {
        next[event.relativePath] = event.diagnostics;
        continue;
      }
      const kept = this.events.get(key) ?? [];
      kept.push({ order: ++this.order, event });
      if (kept.length > KEPT_EVENTS) kept.shift();
      this.events.set(key, kept);
      const shown = this.mine(key);
      if (shown) next[event.relativePath] = shown;
    }
    this.diagnostics = next;
  }

  /** The diagnostics of the newest event not yet shown that describes a text this page sent, if any. */
  private mine(key: string): LspDiagnostic[] | null {
    const versions = this.sent.get(key);
    const shown = this.shown.get(key) ?? 0;
    const kept = this.events.get(key) ?? [];
    for (let i = kept.length - 1; i >= 0 && kept[i]!.order > shown; i--) {
      const { order, event } = kept[i]!;
      if (event.documentVersion === null || !versions?.has(`${event.sessionId} ${event.documentVersion}`)) continue;
      this.shown.set(key, order);
      return event.diagnostics;
    }
    return null;
  }

  async refresh(): Promise<void> {
    await attempt("The language servers' state could not be read", async () => (this.sessions = (await this.api.status(this.workspaceId)).sessions));
  }

  async stop(): Promise<void> {
    const stopped = await attempt("The language servers could not be stopped", () => this.api.stopWorkspaceServer(this.workspaceId));
    if (stopped.ok) toasts.info("The workspace's language servers were stopped");
    await this.refresh();
  }

  private async pollLoop(): Promise<void> {
    this.polling = true;
    try {
      while (this.openDocuments > 0) {
        try {
          const reply = await this.api.poll(this.workspaceId, POLL_WAIT_MS, this.cursor);
          this.sessions = reply.sessions;
          this.pollError = null;
          this.cursor = reply.cursor ?? this.cursor;
          if (reply.events.length) this.noteEvents(reply.events);
        } catch (error) {
          this.pollError = errorText(error);
          await new Promise((done) => setTimeout(done, RETRY_MS));
        }
      }
    } finally {
      this.polling = false;
    }
  }
}

function heldKey(language: LspLanguage, relativePath: string): string {
  return `${language}\u0000${relativePath}`;
}

/** What a LspStore works with; each defaults to the window's own. */
export interface LspStoreOptions {
  api?: typeof lspApi;
}

export class LspStore {
  private readonly api: typeof lspApi;

  capabilities = $state.raw<LanguageServerInfo[] | null>(null);
  capabilitiesError = $state<string | null>(null);
  /** Languages being installed, and the last install's outcome for each. */
  installing = $state.raw<ReadonlySet<LspLanguage>>(new Set());
  installOutcome = $state.raw<Partial<Record<LspLanguage, { ok: boolean; text: string }>>>({});
  get panelOpen() {
    return lspPanel.open;
  }
  showPanel(panelOpen: boolean): void {
    lspPanel.open = panelOpen;
  }
  private servers = new Map<string, WorkspaceServers>();

  constructor(options: LspStoreOptions = {}) {
    this.api = options.api ?? lspApi;
  }

  of(workspaceId: string): WorkspaceServers {
    let servers = this.servers.get(workspaceId);
    if (!servers) this.servers.set(workspaceId, (servers = new WorkspaceServers(workspaceId, { api: this.api })));
    return servers;
  }

  async loadCapabilities(): Promise<void> {
    const read = await settle(() => this.api.capabilities());
    if (read.ok) this.capabilities = read.value.languages;
    this.capabilitiesError = read.ok ? null : read.error;
  }

  info(language: LspLanguage): LanguageServerInfo | undefined {
    return this.capabilities?.find((entry) => entry.language === language);
  }

  async install(language: LspLanguage): Promise<void> {
    this.installing = new Set([...this.installing, language]);
    const installed = await attempt(`The ${language} language server could not be installed`, () => this.api.install(language));
    const text = installed.ok ? installed.value.message : installed.error;
    this.installOutcome = { ...this.installOutcome, [language]: { ok: installed.ok, text } };
    if (installed.ok) toasts.info(text);
    const next = new Set(this.installing);
    next.delete(language);
    this.installing = next;
    await this.loadCapabilities();
  }
}

export const lsp = new LspStore();
