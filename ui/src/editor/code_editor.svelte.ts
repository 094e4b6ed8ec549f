// One workspace file in the editor: read, edited, saved (refusing to
// overwrite a file that changed on disk without asking), its unsaved edits
// kept as a draft, its comments in the gutter and beside it, and the
// language server's help. The component shows this state and forwards the
// user's actions to it.

import type { ChangeSet, Text } from "@codemirror/state";
import { FileComments } from "../comments/store.svelte";
import { downloadOf, type Download } from "../base/download";
import { toasts } from "../base/toasts.svelte";
import { repositoryIndex } from "../index/store.svelte";
import { lspApi, type FeatureResult, type FileChange, type LspDiagnostic } from "../lsp/api";
import { applyEdits, contentChanges, offsetEdits } from "../lsp/positions";
import { LspDocument, lsp } from "../lsp/store.svelte";
import { inNativeWindow } from "../transport/bridge";
import { CommandFailure, errorText } from "../transport/errors";
import { editorApi, type EditorDraft, type WatcherEvent, type WorkspaceFile } from "./api";
import type { EditorHandle, OutlineEntry } from "./codemirror";
import { languageOfPath } from "./languages";
import { openFile } from "./open";
import { editor } from "./store.svelte";

// Typing pauses this long before the language server is sent the file or its edits.
const LSP_PAUSE_MS = 250;
const HOVER_AFTER_TYPING_MS = 500;
const DRAFT_PAUSE_MS = 800;
const OUTLINE_PAUSE_MS = 400;

export type EditorSide = "outline" | "comments" | "problems";

export class CodeEditorState {
  readonly files;
  readonly language;
  readonly comments: FileComments;
  readonly servers;
  private readonly index;

  handle: EditorHandle | null = null;
  file = $state.raw<WorkspaceFile | null>(null);
  loadError = $state<string | null>(null);
  loading = $state(true);
  dirty = $state(false);
  saving = $state(false);
  draftOffer = $state.raw<EditorDraft | null>(null);
  diskChange = $state<"changed" | "removed" | null>(null);
  staleRefusal = $state<string | null>(null);
  notice = $state<string | null>(null);
  /** In a browser, which has no save dialog: the text "Save as" offers as a download. */
  download = $state.raw<Download | null>(null);
  cursorLine = $state(1);
  selection = $state.raw({ from: 1, to: 1 });
  outline = $state.raw<OutlineEntry[]>([]);
  side = $state<EditorSide>("outline");
  lspDocument = $state.raw<LspDocument | null>(null);
  results = $state.raw<FeatureResult | null>(null);
  resultTitle = $state("");
  renaming = $state.raw<{ offset: number; current: string } | null>(null);
  newName = $state("");

  private savedText = "";
  private destroyed = false;
  private draftTimer: ReturnType<typeof setTimeout> | null = null;
  private lspTimer: ReturnType<typeof setTimeout> | null = null;
  private lspOpenTimer: ReturnType<typeof setTimeout> | null = null;
  private outlineTimer: ReturnType<typeof setTimeout> | null = null;
  private opening: Promise<void> | null = null;
  // The text the language server was last sent and the edits made since: a
  // change sends those edits, not the whole text again.
  private serverText: Text | null = null;
  private unsent: ChangeSet | null = null;
  private lastEdit = -Infinity;
  private releaseFiles: (() => void) | null = null;
  private stopListening: (() => void) | null = null;

  constructor(
    readonly workspaceId: string,
    readonly relativePath: string,
  ) {
    this.files = editor.filesOf(workspaceId);
    this.language = languageOfPath(relativePath);
    this.comments = new FileComments(workspaceId, relativePath);
    this.servers = lsp.of(workspaceId);
    this.index = repositoryIndex.of(workspaceId);
  }

  /** Why the editor does not open this file, when it does not. */
  get refusal(): string | null {
    const file = this.file;
    if (!file || file.kind === "text") return null;
    return file.kind === "image"
      ? `This is an image (${file.mediaType}, ${file.size} bytes); the editor opens text files only.`
      : `This is a binary file (${file.size} bytes); the editor opens text files only.`;
  }

  get serverInfo() {
    return this.language.server ? lsp.info(this.language.server) : undefined;
  }

  get session() {
    return this.language.server ? this.servers.session(this.language.server) : undefined;
  }

  get diagnostics(): LspDiagnostic[] {
    return this.servers.diagnostics[this.relativePath] ?? [];
  }

  /** The editor's own keys for the language server's help and saving elsewhere. */
  readonly keys = [
    { key: "F12", run: () => void this.goToDefinition() },
    { key: "Shift-F12", run: () => void this.findReferences() },
    { key: "F2", run: () => void this.rename() },
    { key: "Shift-Alt-f", run: () => void this.format() },
    { key: "Mod-.", run: () => void this.codeActions() },
    { key: "Mod-Shift-s", run: () => void this.saveAs() },
  ];

  // ---- the file --------------------------------------------------------

  /** Reads the file and its draft, and makes the editor in `host` once both are in. */
  async mount(host: HTMLElement): Promise<void> {
    this.releaseFiles = this.files.acquire();
    this.stopListening = this.files.onChange((path, event) => this.onDisk(path, event));
    const relativePath = this.relativePath;
    const [read, draft, module] = await Promise.all([
      // The time from the read's reply to the first frame of the editor is measured (bench/ reads it).
      this.load().then((read) => (performance.mark(`editor-read ${relativePath}`), read)),
      editorApi.loadDraft(this.workspaceId, relativePath).catch(() => null),
      import("./codemirror"),
    ]);
    this.loading = false;
    if (!read || this.destroyed) return;
    this.adopt(read);
    if (read.kind !== "text") return;
    const language = this.language;
    const handle = await module.createEditor(host, read.content, language.syntax, `Text of ${relativePath}`, {
      onChange: (changes) => this.edited(changes),
      onSave: () => void this.save(),
      onSelection: (from, to) => {
        this.cursorLine = from;
        if (this.selection.from !== from || this.selection.to !== to) this.selection = { from, to };
      },
      onCommentGutter: (line) => {
        this.selection = { from: line, to: line };
        this.side = "comments";
      },
      onLanguage: () => this.scheduleOutline(),
      complete: language.server ? (offset) => this.complete(offset) : null,
      hover: language.server ? (offset) => this.hover(offset) : null,
      keys: this.keys,
    });
    if (this.destroyed) return handle.destroy();
    this.handle = handle;
    requestAnimationFrame(() => {
      performance.mark(`editor-ready ${relativePath}`);
      performance.measure(`editor-open ${relativePath}`, `editor-read ${relativePath}`, `editor-ready ${relativePath}`);
    });
    if (draft && draft.content !== read.content) this.draftOffer = draft;
    this.outline = handle.outline();
    const target = editor.takeReveal(this.workspaceId, relativePath);
    if (target) handle.reveal(target.line, target.column);
    await this.comments.load();
    void this.comments.reanchorAll(read.content, read.revision);
    handle.setComments(this.comments.threads.map((thread) => ({ line: thread.anchor.startLine, resolved: thread.status === "resolved", label: "Comment" })));
    this.openInLanguageServerSoon();
  }

  /** The editor goes away: unsaved edits are kept as a draft, and everything it held is let go. */
  destroy(): void {
    this.destroyed = true;
    if (this.draftTimer) {
      clearTimeout(this.draftTimer);
      if (this.dirty) void this.keepDraft();
    }
    for (const timer of [this.lspTimer, this.lspOpenTimer, this.outlineTimer]) if (timer) clearTimeout(timer);
    this.stopListening?.();
    this.releaseFiles?.();
    void this.lspDocument?.close();
    this.handle?.destroy();
  }

  private edited(changes: ChangeSet): void {
    this.dirty = this.handle?.dirty() ?? false;
    // An offered download holds the text as it was.
    this.download = null;
    this.lastEdit = performance.now();
    if (this.draftTimer) clearTimeout(this.draftTimer);
    this.draftTimer = setTimeout(() => void this.keepDraft(), DRAFT_PAUSE_MS);
    if (this.serverText) {
      this.unsent = this.unsent ? this.unsent.compose(changes) : changes;
      if (this.lspDocument) {
        if (this.lspTimer) clearTimeout(this.lspTimer);
        this.lspTimer = setTimeout(() => void this.flushLsp(), LSP_PAUSE_MS);
      }
    }
    if (this.lspOpenTimer) this.openInLanguageServerSoon();
    this.scheduleOutline();
  }

  private scheduleOutline(): void {
    if (this.outlineTimer) clearTimeout(this.outlineTimer);
    this.outlineTimer = setTimeout(() => this.handle && (this.outline = this.handle.outline()), OUTLINE_PAUSE_MS);
  }

  private async keepDraft(): Promise<void> {
    this.draftTimer = null;
    const handle = this.handle;
    const file = this.file;
    if (!handle || !file) return;
    try {
      if (this.dirty) await editorApi.saveDraft(this.workspaceId, this.relativePath, handle.text(), file.revision, file.modifiedAt);
      else await editorApi.deleteDraft(this.workspaceId, this.relativePath);
    } catch (error) {
      this.notice = `Unsaved edits could not be kept as a draft: ${errorText(error)}`;
    }
  }

  private async load(): Promise<WorkspaceFile | null> {
    try {
      const read = await editorApi.readFile(this.workspaceId, this.relativePath);
      this.loadError = null;
      return read;
    } catch (error) {
      this.loadError = errorText(error);
      return null;
    }
  }

  private adopt(read: WorkspaceFile): void {
    this.file = read;
    this.savedText = read.content;
    this.handle?.markSaved(read.content);
    this.files.remember(this.relativePath, read.revision);
  }

  /** Puts the disk's text in the editor (the user chose to, or nothing was unsaved). */
  async reload(): Promise<void> {
    const read = await this.load();
    if (!read || !this.handle) return;
    this.adopt(read);
    this.handle.replaceAll(read.content);
    this.dirty = false;
    this.diskChange = null;
    this.staleRefusal = null;
    await editorApi.deleteDraft(this.workspaceId, this.relativePath).catch(() => false);
    void this.comments.reanchorAll(read.content, read.revision);
  }

  async save(): Promise<void> {
    const handle = this.handle;
    const file = this.file;
    if (!handle || !file || this.saving || this.refusal) return;
    this.saving = true;
    // The document written, kept as the saved one: the dirty check then compares shared parts by identity.
    const doc = handle.view.state.doc;
    const text = doc.toString();
    try {
      const written = await editorApi.writeFile(this.workspaceId, this.relativePath, text, file.revision, file.modifiedAt);
      this.adopt(written);
      handle.markSaved(doc);
      this.dirty = handle.dirty();
      this.diskChange = null;
      this.staleRefusal = null;
      this.notice = null;
      if (this.draftTimer) clearTimeout(this.draftTimer);
      await editorApi.deleteDraft(this.workspaceId, this.relativePath).catch(() => false);
      this.index.invalidate(this.relativePath);
      void this.comments.reanchorAll(text, written.revision);
    } catch (error) {
      if (error instanceof CommandFailure && error.code === "WORKSPACE_FILE_STALE") this.staleRefusal = error.message;
      else toasts.failure(`${this.relativePath} could not be saved`, error);
    } finally {
      this.saving = false;
    }
  }

  /** The user chose to replace what is on disk: the write names the revision on disk now. */
  async overwrite(): Promise<void> {
    const current = await this.load();
    if (!current || !this.handle) return;
    this.file = { ...current, content: this.savedText };
    this.staleRefusal = null;
    await this.save();
  }

  async saveAs(): Promise<void> {
    if (!this.handle) return;
    if (!inNativeWindow()) {
      this.download = downloadOf(this.handle.text(), "text/plain", this.relativePath.split("/").pop() || this.relativePath);
      return;
    }
    try {
      const saved = await editorApi.saveAs(this.workspaceId, this.relativePath, this.handle.text());
      if (!saved) return;
      toasts.info(`Saved as ${saved.relativePath}`);
      if (saved.relativePath !== this.relativePath) await openFile(this.workspaceId, saved.relativePath);
    } catch (error) {
      toasts.failure(`${this.relativePath} could not be saved elsewhere`, error);
    }
  }

  restoreDraft(): void {
    const draft = this.draftOffer;
    if (!draft || !this.handle) return;
    this.handle.replaceAll(draft.content);
    if (this.file && draft.baseRevision && draft.baseRevision !== this.file.revision)
      this.notice = "The draft was made from an older version of the file; check it before saving.";
    this.draftOffer = null;
  }

  async discardDraft(): Promise<void> {
    this.draftOffer = null;
    try {
      await editorApi.deleteDraft(this.workspaceId, this.relativePath);
    } catch (error) {
      toasts.failure("The draft could not be deleted", error);
    }
  }

  /** The user keeps their edits over the disk's change. */
  keepEdits(): void {
    this.diskChange = null;
    this.handle?.view.focus();
  }

  // A change made while the window was away (or the watcher was down) shows
  // when the user comes back to the file.
  async checkOnReturn(): Promise<void> {
    if (!this.file || document.visibilityState === "hidden") return;
    const shown = this.file;
    const found = await this.files.checkOnDisk(this.relativePath, shown);
    if (this.destroyed || this.file !== shown || !found) return;
    if (found === "removed") this.diskChange = "removed";
    else if (!this.dirty) void this.reload().then(() => (this.notice = "The file changed on disk and was reloaded."));
    else this.diskChange = "changed";
  }

  private onDisk(path: string, event: WatcherEvent): void {
    if (path !== this.relativePath || !this.file) return;
    if (event.kind.type === "removed") {
      this.diskChange = "removed";
      return;
    }
    if (!event.revision || event.revision === this.file.revision) return;
    if (!this.dirty) void this.reload().then(() => (this.notice = "The file changed on disk and was reloaded."));
    else this.diskChange = "changed";
  }

  reveal(line: number, column?: number): void {
    this.handle?.reveal(line, column);
  }

  /** A reveal asked for this file while it is open. */
  takeReveal(): void {
    if (!this.handle || this.loading) return;
    const target = editor.takeReveal(this.workspaceId, this.relativePath);
    if (target) this.handle.reveal(target.line, target.column);
  }

  /** Opens a place a result names: in this editor when it is this file. */
  async openAt(path: string, line: number, column: number): Promise<void> {
    if (path === this.relativePath) this.reveal(line, column);
    else await openFile(this.workspaceId, path, line, column);
  }

  /** Comments on the selected lines; true once the comment is kept. */
  async comment(body: string): Promise<boolean> {
    if (!this.handle || !this.file) return false;
    return this.comments.create(this.handle.text(), this.file.revision, this.selection.from, this.selection.to, body);
  }

  /** Shows the file's comments and diagnostics in the editor's margins. */
  showMarks(): void {
    const handle = this.handle;
    const marks = this.comments.threads.map((thread) => ({
      line: thread.anchor.startLine,
      resolved: thread.status === "resolved",
      label: `${thread.status === "resolved" ? "Resolved comment" : "Comment"}: ${thread.messages[0]?.body.slice(0, 80) ?? ""}`,
    }));
    if (handle && !this.loading) handle.setComments(marks);
  }

  showDiagnostics(): void {
    const list = this.diagnostics;
    if (this.handle) this.handle.setDiagnostics(this.toDiagnostics(list));
  }

  // Positions come from the editor's own lines: no copy of the whole text per report.
  private toDiagnostics(list: LspDiagnostic[]) {
    if (!this.handle) return [];
    const at = this.handle.offsetOf;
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

  // ---- language server -------------------------------------------------

  private position(offset: number) {
    return this.handle!.positionAt(offset);
  }

  private cursor() {
    return this.handle!.view.state.selection.main;
  }

  /** Brings the language server's text up to the editor's; resolves once the server has it. */
  private async flushLsp(): Promise<void> {
    if (this.lspTimer) clearTimeout(this.lspTimer);
    this.lspTimer = null;
    if (!this.lspDocument || !this.handle || !this.serverText) return;
    if (!this.unsent) return this.lspDocument.synced();
    const edits = contentChanges(this.serverText, this.unsent);
    this.serverText = this.handle.view.state.doc;
    this.unsent = null;
    await this.lspDocument.change(edits, this.serverText);
  }

  private async feature<F extends FeatureResult["feature"]>(title: string, start: Parameters<LspDocument["run"]>[1]) {
    if (!this.lspDocument) await this.openInLanguageServer();
    const opened = this.lspDocument;
    if (!opened) {
      toasts.failure(title, "No language server has this file open.");
      return null;
    }
    await this.flushLsp();
    try {
      return await opened.run<F>(title, start);
    } catch (error) {
      toasts.failure(title, error);
      return null;
    }
  }

  async goToDefinition(): Promise<void> {
    const found = await this.feature<"definition">("Go to definition", (c) => lspApi.definition(c, this.position(this.cursor().head)));
    const target = found?.locations[0];
    if (!found) return;
    if (!target) return void toasts.info("No definition was found");
    await this.openAt(target.relativePath, target.range.start.line + 1, target.range.start.character + 1);
  }

  async findReferences(): Promise<void> {
    const found = await this.feature<"references">("Find references", (c) => lspApi.references(c, this.position(this.cursor().head)));
    if (found) this.show("References", found);
  }

  /** Asks for the new name of the symbol under the cursor. */
  rename(): void {
    if (!this.handle) return;
    const at = this.cursor();
    const state = this.handle.view.state;
    const word = state.wordAt(at.head);
    const current = word ? state.sliceDoc(word.from, word.to) : "";
    this.renaming = { offset: at.head, current };
    this.newName = current;
  }

  cancelRename(): void {
    this.renaming = null;
  }

  async submitRename(): Promise<void> {
    const target = this.renaming;
    const name = this.newName.trim();
    this.renaming = null;
    if (!target || !name || name === target.current) return this.handle?.view.focus();
    const found = await this.feature<"rename">("Rename", (c) => lspApi.rename(c, this.position(target.offset), name));
    if (found) this.show(`Rename ${target.current} to ${name}`, found);
  }

  async format(): Promise<void> {
    const found = await this.feature<"formatting">("Format", (c) => lspApi.formatting(c, 4, true));
    if (!found || !this.handle) return;
    const changes = offsetEdits(this.handle.text(), found.edits);
    this.handle.view.dispatch({ changes });
  }

  async codeActions(): Promise<void> {
    const at = this.cursor();
    const range = { start: this.position(at.from), end: this.position(at.to) };
    const found = await this.feature<"code-actions">("Code actions", (c) => lspApi.codeActions(c, range));
    if (found) this.show("Code actions", found);
  }

  private async hover(offset: number): Promise<string | null> {
    // While the user types, the pointer rests where it was: that asks nothing
    // about the text under it, and asking the server would send it the edits
    // between keys.
    const opened = this.lspDocument;
    if (!opened || opened.busy || performance.now() - this.lastEdit < HOVER_AFTER_TYPING_MS) return null;
    await this.flushLsp();
    const found = await opened.run<"hover">("Hover", (c) => lspApi.hover(c, this.position(offset))).catch(() => null);
    return found?.contents?.trim() || null;
  }

  private async complete(offset: number) {
    if (!this.lspDocument) await this.openInLanguageServer();
    const opened = this.lspDocument;
    if (!opened) return null;
    await this.flushLsp();
    const found = await opened
      .run<"completion">("Completion", (c) => lspApi.completion(c, this.position(offset)))
      .catch((error: unknown) => {
        this.notice = `Completion failed: ${errorText(error)}`;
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
    this.handle?.view.focus();
  }

  /** Applies a language server's changes: this file in the editor, the others on disk. */
  async applyChanges(changes: FileChange[]): Promise<void> {
    const failures: string[] = [];
    for (const change of changes) {
      if (change.relativePath === this.relativePath && this.handle) {
        this.handle.view.dispatch({ changes: offsetEdits(this.handle.text(), change.edits) });
        continue;
      }
      try {
        const other = await editorApi.readFile(this.workspaceId, change.relativePath);
        const next = applyEdits(other.content, change.edits);
        await editorApi.writeFile(this.workspaceId, change.relativePath, next, other.revision, other.modifiedAt);
        this.index.invalidate(change.relativePath);
      } catch (error) {
        failures.push(`${change.relativePath}: ${errorText(error)}`);
      }
    }
    this.closeResults();
    if (failures.length) toasts.failure("Some files were not changed", failures.join("\n"));
    else toasts.info(`Changed ${changes.length} file${changes.length === 1 ? "" : "s"}`);
  }

  /** Installs the file's language server, then opens the file in it. */
  async installServer(): Promise<void> {
    if (!this.language.server) return;
    await lsp.install(this.language.server);
    await this.openInLanguageServer();
  }

  // The file is opened in its language server once typing pauses, as its
  // changes are sent: the server's first reading of a large file is heavy
  // work beside the window's. A request for the server's help opens it at once.
  private openInLanguageServerSoon(): void {
    if (!this.language.server || this.lspDocument) return;
    if (this.lspOpenTimer) clearTimeout(this.lspOpenTimer);
    this.lspOpenTimer = setTimeout(() => void this.openInLanguageServer(), LSP_PAUSE_MS);
  }

  private openInLanguageServer(): Promise<void> {
    if (this.lspOpenTimer) clearTimeout(this.lspOpenTimer);
    this.lspOpenTimer = null;
    return (this.opening ??= this.startLanguageServer().finally(() => (this.opening = null)));
  }

  private async startLanguageServer(): Promise<void> {
    const server = this.language.server;
    if (!server || !this.handle || this.lspDocument) return;
    if (!lsp.capabilities) await lsp.loadCapabilities();
    if (!lsp.info(server)?.available) return;
    const opened = new LspDocument(this.servers, server, this.relativePath);
    this.serverText = this.handle.view.state.doc;
    this.unsent = null;
    await opened.open(this.serverText.toString());
    if (this.destroyed) return void opened.close();
    this.lspDocument = opened;
    if (this.unsent) this.lspTimer = setTimeout(() => void this.flushLsp(), LSP_PAUSE_MS);
  }
}
