// The language server's help for one open file: the file opened in its
// server and kept in step with the editor's edits, definitions, references,
// renames, formatting, code actions, completion, hover and diagnostics. The
// file itself (reading, saving, drafts) is the editor's document's; this
// reads the document's view and never writes the file but through it.

import { attemptOr } from "../base/attempt";
import type { ChangeSet, Text } from "@codemirror/state";
import { toasts, type Toasts } from "../base/toasts.svelte";
import { lspApi, type FeatureResult, type FileChange, type LspDiagnostic } from "../lsp/api";
import { applyEdits, contentChanges, offsetEdits } from "../lsp/positions";
import { LspDocument, lsp, type LspStore } from "../lsp/store.svelte";
import { errorText } from "../transport/errors";
import { editorApi } from "./api";
import type { CodeEditorState, EditorHelp } from "./code_editor.svelte";

// Typing pauses this long before the language server is sent the file or its edits.
const LSP_PAUSE_MS = 250;
const HOVER_AFTER_TYPING_MS = 500;

/** What a LanguageFeatures works with; each defaults to the window's own. */
export interface LanguageFeaturesOptions {
  lsp?: LspStore;
  api?: typeof editorApi;
  toasts?: Pick<Toasts, "failure" | "info">;
}

export class LanguageFeatures implements EditorHelp {
  readonly servers;
  readonly complete: EditorHelp["complete"];
  readonly hover: EditorHelp["hover"];

  lspDocument = $state.raw<LspDocument | null>(null);
  results = $state.raw<FeatureResult | null>(null);
  resultTitle = $state("");
  renaming = $state.raw<{ offset: number; current: string } | null>(null);
  newName = $state("");

  private destroyed = false;
  private lspTimer: ReturnType<typeof setTimeout> | null = null;
  private lspOpenTimer: ReturnType<typeof setTimeout> | null = null;
  private opening: Promise<void> | null = null;
  // The text the language server was last sent and the edits made since: a
  // change sends those edits, not the whole text again.
  private serverText: Text | null = null;
  private unsent: ChangeSet | null = null;
  private lastEdit = -Infinity;

  private readonly lsp: LspStore;
  private readonly api: typeof editorApi;
  private readonly toasts: Pick<Toasts, "failure" | "info">;

  constructor(
    private readonly doc: CodeEditorState,
    options: LanguageFeaturesOptions = {},
  ) {
    this.lsp = options.lsp ?? lsp;
    this.api = options.api ?? editorApi;
    this.toasts = options.toasts ?? toasts;
    this.servers = this.lsp.of(doc.workspaceId);
    // A file without a server asks nothing while the user types.
    this.complete = doc.language.server ? (offset) => this.completions(offset) : null;
    this.hover = doc.language.server ? (offset) => this.hoverText(offset) : null;
  }

  private get server() {
    return this.doc.language.server;
  }

  get serverInfo() {
    return this.server ? this.lsp.info(this.server) : undefined;
  }

  get session() {
    return this.server ? this.servers.session(this.server) : undefined;
  }

  get diagnostics(): LspDiagnostic[] {
    return this.servers.diagnostics[this.doc.relativePath] ?? [];
  }

  /** The editor's own keys for the language server's help. */
  readonly keys = [
    { key: "F12", run: () => void this.goToDefinition() },
    { key: "Shift-F12", run: () => void this.findReferences() },
    { key: "F2", run: () => void this.rename() },
    { key: "Shift-Alt-f", run: () => void this.format() },
    { key: "Mod-.", run: () => void this.codeActions() },
  ];

  /** The editor's view exists: the file goes to its server once typing pauses. */
  attached(): void {
    this.openInLanguageServerSoon();
  }

  edited(changes: ChangeSet): void {
    this.lastEdit = performance.now();
    if (this.serverText) {
      this.unsent = this.unsent ? this.unsent.compose(changes) : changes;
      if (this.lspDocument) {
        if (this.lspTimer) clearTimeout(this.lspTimer);
        this.lspTimer = setTimeout(() => void this.flushLsp(), LSP_PAUSE_MS);
      }
    }
    if (this.lspOpenTimer) this.openInLanguageServerSoon();
  }

  destroy(): void {
    this.destroyed = true;
    for (const timer of [this.lspTimer, this.lspOpenTimer]) if (timer) clearTimeout(timer);
    void this.lspDocument?.close();
  }

  showDiagnostics(): void {
    const list = this.diagnostics;
    if (this.doc.handle) this.doc.handle.setDiagnostics(this.toDiagnostics(list));
  }

  // Positions come from the editor's own lines: no copy of the whole text per report.
  private toDiagnostics(list: LspDiagnostic[]) {
    if (!this.doc.handle) return [];
    const at = this.doc.handle.offsetOf;
    const severities = ["error", "error", "warning", "info", "hint"] as const;
    return list.map((item) => {
      const from = at(item.range.start);
      return {
        from,
        to: Math.max(from, at(item.range.end)),
        severity: severities[item.severity] ?? "info",
        message: item.message,
        source: item.source ?? undefined,
      };
    });
  }

  private position(offset: number) {
    return this.doc.handle!.positionAt(offset);
  }

  private cursor() {
    return this.doc.handle!.view.state.selection.main;
  }

  /** Brings the language server's text up to the editor's; resolves once the server has it. */
  private async flushLsp(): Promise<void> {
    if (this.lspTimer) clearTimeout(this.lspTimer);
    this.lspTimer = null;
    const handle = this.doc.handle;
    if (!this.lspDocument || !handle || !this.serverText) return;
    if (!this.unsent) return this.lspDocument.synced();
    const edits = contentChanges(this.serverText, this.unsent);
    this.serverText = handle.view.state.doc;
    this.unsent = null;
    await this.lspDocument.change(edits, this.serverText);
  }

  private async feature<F extends FeatureResult["feature"]>(title: string, feature: F, start: Parameters<LspDocument["run"]>[2]) {
    if (!this.lspDocument) await this.openInLanguageServer();
    const opened = this.lspDocument;
    if (!opened) {
      this.toasts.failure(title, "No language server has this file open.");
      return null;
    }
    await this.flushLsp();
    return attemptOr(title, () => opened.run(title, feature, start), null);
  }

  async goToDefinition(): Promise<void> {
    const found = await this.feature("Go to definition", "definition", (c) => lspApi.definition(c, this.position(this.cursor().head)));
    const target = found?.locations[0];
    if (!found) return;
    if (!target) return void this.toasts.info("No definition was found");
    await this.doc.openAt(target.relativePath, target.range.start.line + 1, target.range.start.character + 1);
  }

  async findReferences(): Promise<void> {
    const found = await this.feature("Find references", "references", (c) => lspApi.references(c, this.position(this.cursor().head)));
    if (found) this.show("References", found);
  }

  /** Asks for the new name of the symbol under the cursor. */
  rename(): void {
    const handle = this.doc.handle;
    if (!handle) return;
    const at = this.cursor();
    const state = handle.view.state;
    const word = state.wordAt(at.head);
    const current = word ? state.sliceDoc(word.from, word.to) : "";
    this.renaming = { offset: at.head, current };
    this.newName = current;
  }

  cancelRename(): void {
    this.renaming = null;
    this.doc.handle?.view.focus();
  }

  async submitRename(): Promise<void> {
    const target = this.renaming;
    const name = this.newName.trim();
    this.renaming = null;
    if (!target || !name || name === target.current) return this.doc.handle?.view.focus();
    const found = await this.feature("Rename", "rename", (c) => lspApi.rename(c, this.position(target.offset), name));
    if (found) this.show(`Rename ${target.current} to ${name}`, found);
  }

  async format(): Promise<void> {
    const found = await this.feature("Format", "formatting", (c) => lspApi.formatting(c, 4, true));
    const handle = this.doc.handle;
    if (!found || !handle) return;
    const changes = offsetEdits(handle.text(), found.edits);
    handle.view.dispatch({ changes });
  }

  async codeActions(): Promise<void> {
    const at = this.cursor();
    const range = { start: this.position(at.from), end: this.position(at.to) };
    const found = await this.feature("Code actions", "code-actions", (c) => lspApi.codeActions(c, range));
    if (found) this.show("Code actions", found);
  }

  private async hoverText(offset: number): Promise<string | null> {
    // While the user types, the pointer rests where it was: that asks nothing
    // about the text under it, and asking the server would send it the edits
    // between keys.
    const opened = this.lspDocument;
    if (!opened || opened.busy || performance.now() - this.lastEdit < HOVER_AFTER_TYPING_MS) return null;
    await this.flushLsp();
    const found = await opened.run("Hover", "hover", (c) => lspApi.hover(c, this.position(offset))).catch(() => null);
    return found?.contents?.trim() || null;
  }

  private async completions(offset: number) {
    if (!this.lspDocument) await this.openInLanguageServer();
    const opened = this.lspDocument;
    if (!opened) return null;
    await this.flushLsp();
    const found = await opened
      .run("Completion", "completion", (c) => lspApi.completion(c, this.position(offset)))
      .catch((error: unknown) => {
        this.doc.notice = `Completion failed: ${errorText(error)}`;
        return null;
      });
    if (!found) return null;
    return found.items.map((item) => ({
      label: item.label,
      detail: item.detail ?? undefined,
      info: item.documentation ?? undefined,
      apply: item.textEdit?.newText ?? item.insertText ?? item.label,
    }));
  }

  private show(title: string, result: FeatureResult): void {
    this.resultTitle = title;
    this.results = result;
  }

  closeResults(): void {
    this.results = null;
    this.doc.handle?.view.focus();
  }

  /** Applies a language server's changes: this file in the editor, the others on disk. */
  async applyChanges(changes: FileChange[]): Promise<void> {
    const failures: string[] = [];
    const { workspaceId, relativePath, handle } = this.doc;
    for (const change of changes) {
      if (change.relativePath === relativePath && handle) {
        handle.view.dispatch({ changes: offsetEdits(handle.text(), change.edits) });
        continue;
      }
      try {
        const other = await this.api.readFile(workspaceId, change.relativePath);
        const next = applyEdits(other.content, change.edits);
        await this.api.writeFile(workspaceId, change.relativePath, next, other.revision, other.modifiedAt);
        this.doc.index.invalidate(change.relativePath);
      } catch (error) {
        // The other files still change: one toast names every file that did not.
        failures.push(`${change.relativePath}: ${errorText(error)}`);
      }
    }
    this.closeResults();
    if (failures.length) this.toasts.failure("Some files were not changed", failures.join("\n"));
    else this.toasts.info(`Changed ${changes.length} file${changes.length === 1 ? "" : "s"}`);
  }

  /** Installs the file's language server, then opens the file in it. */
  async installServer(): Promise<void> {
    if (!this.server) return;
    await this.lsp.install(this.server);
    await this.openInLanguageServer();
  }

  // The file is opened in its language server once typing pauses, as its
  // changes are sent: the server's first reading of a large file is heavy
  // work beside the window's. A request for the server's help opens it at once.
  private openInLanguageServerSoon(): void {
    if (!this.server || this.lspDocument) return;
    if (this.lspOpenTimer) clearTimeout(this.lspOpenTimer);
    this.lspOpenTimer = setTimeout(() => void this.openInLanguageServer(), LSP_PAUSE_MS);
  }

  private openInLanguageServer(): Promise<void> {
    if (this.lspOpenTimer) clearTimeout(this.lspOpenTimer);
    this.lspOpenTimer = null;
    return (this.opening ??= this.startLanguageServer().finally(() => (this.opening = null)));
  }

  private async startLanguageServer(): Promise<void> {
    const server = this.server;
    const handle = this.doc.handle;
    if (!server || !handle || this.lspDocument) return;
    if (!this.lsp.capabilities) await this.lsp.loadCapabilities();
    if (!this.lsp.info(server)?.available) return;
    const opened = new LspDocument(this.servers, server, this.doc.relativePath);
    this.serverText = handle.view.state.doc;
    this.unsent = null;
    await opened.open(this.serverText.toString());
    if (this.destroyed) return void opened.close();
    this.lspDocument = opened;
    if (this.unsent) this.lspTimer = setTimeout(() => void this.flushLsp(), LSP_PAUSE_MS);
  }
}
