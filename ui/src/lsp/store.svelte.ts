// Language servers as the editor uses them: which servers exist (and their
// install), each workspace's sessions and diagnostics (by poll while a
// document is open), the documents the editor holds open, and feature
// requests run to their answer or cancelled.

import { attempt, settle } from "../base/attempt";
import { toasts } from "../base/toasts.svelte";
import { newId } from "../document/layout";
import { errorText } from "../transport/errors";
import {
  lspApi,
  type ContentChange,
  type DocumentContext,
  type FeaturePoll,
  type FeatureResult,
  type FeatureStarted,
  type LanguageServerInfo,
  type LspDiagnostic,
  type LspLanguage,
  type LspSession,
} from "./api";

const POLL_WAIT_MS = 10_000;
const FEATURE_WAIT_MS = 2_000;
const RETRY_MS = 2_000;
/** The most edits one change carries (the back end takes as many); more go as the whole text. */
const MAX_CHANGE_EDITS = 256;

const isFeature = <F extends FeatureResult["feature"]>(result: FeatureResult, feature: F): result is Extract<FeatureResult, { feature: F }> =>
  result.feature === feature;

export class WorkspaceServers {
  sessions = $state.raw<LspSession[]>([]);
  /** The latest diagnostics of each document, by relative path. */
  diagnostics = $state.raw<Record<string, LspDiagnostic[]>>({});
  pollError = $state<string | null>(null);
  private openDocuments = 0;
  private polling = false;
  /** The documents this page opened, by language and relative path. */
  private held = new Set<string>();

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
    this.held.delete(heldKey(language, relativePath));
    const { [relativePath]: _, ...rest } = this.diagnostics;
    this.diagnostics = rest;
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
          const reply = await this.api.poll(this.workspaceId, POLL_WAIT_MS);
          this.sessions = reply.sessions;
          this.pollError = null;
          if (reply.events.length) {
            const next = { ...this.diagnostics };
            for (const event of reply.events) next[event.relativePath] = event.diagnostics;
            this.diagnostics = next;
          }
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

/** One document as a language server holds it: opened, changed with rising versions, closed. */
export class LspDocument {
  version = 0;
  session = $state.raw<LspSession | null>(null);
  error = $state<string | null>(null);
  private opened = false;
  /** The changes being sent, in order. */
  private sending: Promise<void> = Promise.resolve();
  private resend = false;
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
      this.version = 1;
      this.session = await this.openOrTakeOver(text);
      this.servers.noteSession(this.session);
      this.opened = true;
      this.error = null;
      this.servers.documentOpened(this.language, this.relativePath);
    } catch (error) {
      this.error = errorText(error);
    }
  }

  /**
   * The back end keeps a document open until it is closed, so a page that
   * was reloaded, or another page on the same application, finds the
   * document open in a text and version it does not know. A document this
   * page does not hold itself is taken over: closed, then opened with this
   * page's text. A second open of a document this page holds stays refused.
   */
  private async openOrTakeOver(text: string): Promise<LspSession> {
    const { workspaceId } = this.servers;
    const open = () => this.servers.api.openDocument(workspaceId, this.language, this.relativePath, text, this.version);
    try {
      return await open();
    } catch (error) {
      if (errorText(error) !== ALREADY_OPEN || this.servers.holds(this.language, this.relativePath)) throw error;
      await this.servers.api.closeDocument(workspaceId, this.language, this.relativePath);
      return await open();
    }
  }

  /**
   * Sends a change of the document: its edits since the text the server
   * holds, and `whole`, the text they make, which goes instead when the
   * edits are many. Changes go one after another, in the order made: each
   * one's edits apply to the text the one before left. After a change that
   * failed, the server holds an older text than the next edits assume, so
   * the next change sends its whole text too. A document that another page
   * closed under this one is opened again with the whole text.
   */
  change(changes: ContentChange[], whole: { toString(): string }): Promise<void> {
    const send = async () => {
      if (!this.opened) return;
      const change = changes.length <= MAX_CHANGE_EDITS && !this.resend ? { changes } : { text: whole.toString() };
      try {
        this.version++;
        this.session = await this.servers.api.changeDocument(this.servers.workspaceId, this.language, this.relativePath, change, this.version);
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
      this.session = await this.servers.api.openDocument(this.servers.workspaceId, this.language, this.relativePath, text, this.version);
      this.servers.noteSession(this.session);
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
    const context = this.context();
    if (!context) throw new Error(this.error ?? "The language server has not opened this file.");
    await this.cancel();
    const mine = { sessionId: context.sessionId, requestId: context.requestId };
    this.pending = mine;
    this.#busy = title;
    try {
      // A started request is only running: its answer comes by polls.
      await start(context);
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
  #panelOpen = $state(false);
  get panelOpen() {
    return this.#panelOpen;
  }
  showPanel(panelOpen: boolean): void {
    this.#panelOpen = panelOpen;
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
