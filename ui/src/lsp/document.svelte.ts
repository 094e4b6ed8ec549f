// One document as the editor holds it open in a language server, apart
// from the store: only the editor, which loads with its first file, needs
// it, and the store is read on the first screen.

import { newId } from "../document/layout";
import { errorText } from "../transport/errors";
import type { ContentChange, DocumentContext, FeaturePoll, FeatureResult, FeatureStarted, LspDocumentReply, LspLanguage, LspSession } from "./api";
import type { WorkspaceServers } from "./store.svelte";

const FEATURE_WAIT_MS = 2_000;
/** The most edits one change carries (the back end takes as many); more go as the whole text. */
const MAX_CHANGE_EDITS = 256;

const isFeature = <F extends FeatureResult["feature"]>(result: FeatureResult, feature: F): result is Extract<FeatureResult, { feature: F }> =>
  result.feature === feature;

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
