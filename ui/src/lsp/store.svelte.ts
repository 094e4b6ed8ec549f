// Language servers as the editor uses them: which servers exist (and their
// install), each workspace's sessions and diagnostics (by poll while a
// document is open), the documents the editor holds open, and feature
// requests run to their answer or cancelled.

import { attempt, settle } from "../base/attempt";
import { toasts } from "../base/toasts.svelte";
import { newId } from "../document/layout";
import { errorText } from "../transport/errors";
import { lspPanel } from "./panel.svelte";
import {
  lspApi,
  type ContentChange,
  type DocumentContext,
  type FeaturePoll,
  type FeatureResult,
  type FeatureStarted,
  type DiagnosticsEvent,
  type LanguageServerInfo,
  type LspDiagnostic,
  type LspDocumentReply,
  type LspLanguage,
  type LspSession,
} from "./api";

const POLL_WAIT_MS = 10_000;
const FEATURE_WAIT_MS = 2_000;
const RETRY_MS = 2_000;
/** The most edits one change carries (the back end takes as many); more go as the whole text. */
const MAX_CHANGE_EDITS = 256;

/** The events kept per document until this page's reply names the version they describe. */
const KEPT_EVENTS = 16;
/** The versions of its own texts a page remembers per document. */
const KEPT_VERSIONS = 64;

const isFeature = <F extends FeatureResult["feature"]>(result: FeatureResult, feature: F): result is Extract<FeatureResult, { feature: F }> =>
  result.feature === feature;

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

/** The back end's refusal of a second open of a document its server holds. */
const ALREADY_OPEN = "document is already open";
/**
 * The back end's refusals of a change of a document its server does not
 * hold: another page closed it, or closed the session's last document.
 */
const NOT_HELD = new Set(["document is not open", "language server session is not open"]);
/** The back end's refusal of edits made on another text than the one its server holds (another page's came between). */
const OTHER_TEXT = "document version must increase monotonically";
/** The back end's refusal of a feature request whose text is not the one its server holds. */
const STALE_CONTEXT = "LSP document context is stale";

type Text = { toString(): string };

/**
 * One document as a language server holds it: opened, changed, closed. The
 * back end gives each text its version (above every earlier one, whichever
 * page sent it); this page asks for the next of its own and takes the one
 * the reply names.
 */
export class LspDocument {
  version = 0;
  session = $state.raw<LspSession | null>(null);
  error = $state<string | null>(null);
  private opened = false;
  /** The changes being sent, in order. */
  private sending: Promise<void> = Promise.resolve();
  private resend = false;
  /** The text of this page that was last sent. */
  private latest: Text = "";
  private pending: { sessionId: string; requestId: string } | null = null;
  #busy = $state<string | null>(null);
  get busy() {
    return this.#busy;
  }

  constructor(
    readonly servers: WorkspaceServers,
    readonly language: LspLanguage,
    readonly relativePath: string,
  ) {}

  async open(text: string): Promise<void> {
    try {
      this.version = 0;
      this.latest = text;
      this.noteSent(await this.openOrTakeOver(text));
      this.opened = true;
      this.error = null;
      this.servers.documentOpened(this.language, this.relativePath);
    } catch (error) {
      this.error = errorText(error);
    }
  }

  /** Takes the reply of a send: the session, and the version the text was given. */
  private noteSent(reply: LspDocumentReply): void {
    this.version = reply.documentVersion ?? this.version;
    this.session = reply;
    this.servers.noteSession(reply);
    this.servers.noteSent(this.language, this.relativePath, reply.sessionId, this.version);
  }

  /**
   * The back end keeps a document open until it is closed, so a page that
   * was reloaded, or another page on the same application, finds the
   * document open in a text it does not know. A document this page does not
   * hold itself is sent this page's whole text. A second open of a document
   * this page holds stays refused.
   */
  private async openOrTakeOver(text: string): Promise<LspDocumentReply> {
    const { workspaceId } = this.servers;
    this.version++;
    try {
      return await this.servers.api.openDocument(workspaceId, this.language, this.relativePath, text, this.version);
    } catch (error) {
      if (errorText(error) !== ALREADY_OPEN || this.servers.holds(this.language, this.relativePath)) throw error;
      this.version++;
      return await this.servers.api.changeDocument(workspaceId, this.language, this.relativePath, { text }, this.version);
    }
  }

  /**
   * Sends a change of the document: its edits since the text this page last
   * sent, and `whole`, the text they make, which goes instead when the edits
   * are many. Changes go one after another, in the order made: each one's
   * edits apply to the text the one before left. After a change that
   * failed, the server holds an older text than the next edits assume, so
   * the next change sends its whole text too; edits refused because another
   * page's text came between are sent again as the whole text at once. A
   * document that another page closed under this one is opened again with
   * the whole text.
   */
  change(changes: ContentChange[], whole: Text): Promise<void> {
    const send = async () => {
      if (!this.opened) return;
      this.latest = whole;
      const change = changes.length <= MAX_CHANGE_EDITS && !this.resend ? { changes } : { text: whole.toString() };
      try {
        this.version++;
        const { workspaceId } = this.servers;
        const reply = await this.servers.api.changeDocument(workspaceId, this.language, this.relativePath, change, this.version).catch((error: unknown) => {
          if (!("changes" in change) || errorText(error) !== OTHER_TEXT) throw error;
          this.version++;
          return this.servers.api.changeDocument(workspaceId, this.language, this.relativePath, { text: whole.toString() }, this.version);
        });
        this.noteSent(reply);
        this.resend = false;
        this.error = null;
      } catch (error) {
        this.resend = true;
        if (NOT_HELD.has(errorText(error))) await this.reopen(whole.toString());
        else this.error = errorText(error);
      }
    };
    this.sending = this.sending.then(send);
    return this.sending;
  }

  private async reopen(text: string): Promise<void> {
    try {
      this.noteSent(await this.openOrTakeOver(text));
      this.resend = false;
      this.error = null;
    } catch (error) {
      this.error = errorText(error);
    }
  }

  /** Resolves once every change sent so far has reached the server. */
  synced(): Promise<void> {
    return this.sending;
  }

  async close(): Promise<void> {
    if (!this.opened) return;
    this.opened = false;
    await this.cancel();
    this.servers.documentClosed(this.language, this.relativePath);
    try {
      this.servers.noteSession(await this.servers.api.closeDocument(this.servers.workspaceId, this.language, this.relativePath));
    } catch {
      // The server may have gone already; nothing is left to close.
    }
  }

  context(): DocumentContext | null {
    const session = this.servers.session(this.language) ?? this.session;
    if (!this.opened || !session) return null;
    return {
      workspaceId: this.servers.workspaceId,
      sessionId: session.sessionId,
      language: this.language,
      relativePath: this.relativePath,
      documentVersion: this.version,
      generation: session.generation,
      requestId: newId(),
    };
  }

  /**
   * Runs one feature request to its answer; a newer request of the same
   * document cancels the one still running. Null when it was cancelled.
   */
  async run<F extends FeatureResult["feature"]>(
    title: string,
    feature: F,
    start: (context: DocumentContext) => Promise<FeatureStarted>,
  ): Promise<Extract<FeatureResult, { feature: F }> | null> {
    const asked = this.context();
    if (!asked) throw new Error(this.error ?? "The language server has not opened this file.");
    await this.cancel();
    const mine = { sessionId: asked.sessionId, requestId: asked.requestId };
    this.pending = mine;
    this.#busy = title;
    try {
      // A started request is only running: its answer comes by polls.
      const context = await this.begin(asked, start);
      mine.sessionId = context.sessionId;
      let reply: FeaturePoll | null = null;
      while (!reply?.done && this.pending === mine)
        reply = await this.servers.api.pollFeature(context.workspaceId, context.sessionId, context.requestId, FEATURE_WAIT_MS);
      if (this.pending !== mine || !reply || reply.status === "cancelled") return null;
      if (reply.error) throw new Error(reply.error);
      // An answer of another feature than the one asked is no answer to it.
      return reply.result && isFeature(reply.result, feature) ? reply.result : null;
    } finally {
      if (this.pending === mine) {
        this.pending = null;
        this.#busy = null;
      }
    }
  }

  /** Starts a feature request; when the server holds another page's text, this page's is sent again first. */
  private async begin(context: DocumentContext, start: (context: DocumentContext) => Promise<FeatureStarted>): Promise<DocumentContext> {
    try {
      await start(context);
      return context;
    } catch (error) {
      if (errorText(error) !== STALE_CONTEXT) throw error;
    }
    this.resend = true;
    await this.change([], this.latest);
    const again = { ...(this.context() ?? context), requestId: context.requestId };
    await start(again);
    return again;
  }

  /** Cancels the running feature request, if any. */
  async cancel(): Promise<void> {
    const pending = this.pending;
    this.pending = null;
    this.#busy = null;
    if (pending) await this.servers.api.cancelFeature(this.servers.workspaceId, pending.sessionId, pending.requestId).catch(() => false);
  }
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
