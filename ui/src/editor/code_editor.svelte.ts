// One workspace file in the editor: read, edited, saved (refusing to
// overwrite a file that changed on disk without asking), its unsaved edits
// kept as a draft, its comments in the gutter and beside it. The language
// server's help (language_features.svelte.ts) joins the editor through
// `EditorHelp`. The component shows this state and forwards the user's
// actions to it.

import { attempt, settle } from "../base/attempt";
import type { ChangeSet } from "@codemirror/state";
import { FileComments } from "../comments/store.svelte";
import { downloadOf, type Download } from "../base/download";
import { toasts, type Toasts } from "../base/toasts.svelte";
import { desktopDocument } from "../document/store.svelte";
import { repositoryIndex, type IndexStore } from "../index/store.svelte";
import { inNativeWindow } from "../transport/bridge";
import { CommandFailure } from "../transport/errors";
import { editorApi, type EditorDraft, type WatcherEvent, type WorkspaceFile } from "./api";
import type { EditorCallbacks, EditorContents, EditorHandle, OutlineEntry } from "./codemirror";
import { languageOfPath } from "./languages";
import { openFile } from "./open";
import { editor, type EditorStore, type HeldEdits } from "./store.svelte";

// Typing pauses this long before the draft is kept or the outline read again.
const DRAFT_PAUSE_MS = 800;
const OUTLINE_PAUSE_MS = 400;

export type EditorSide = "outline" | "comments" | "problems";

/** What the language server adds to the editor: keys, completion and hover, told of each edit. */
export interface EditorHelp extends Pick<EditorCallbacks, "complete" | "hover" | "keys"> {
  edited(changes: ChangeSet): void;
  /** The editor's view exists. */
  attached(): void;
}

/** What a CodeEditorState works with; each defaults to the window's own. */
export interface CodeEditorStateOptions {
  editor?: Pick<EditorStore, "filesOf" | "takeReveal" | "holdEdits" | "takeEdits">;
  /** The file tab the editor shows: its unsaved edits stay with it while the editor is away. */
  tabId?: string;
  /** Whether a tab is still open in its workspace. */
  isTabOpen?: (tabId: string) => boolean;
  index?: Pick<IndexStore, "of">;
  /** The file's comments (by default read with the comments' own commands). */
  comments?: FileComments;
  api?: typeof editorApi;
  toasts?: Pick<Toasts, "failure" | "info">;
  /** Opens another file in its own editor. */
  openFile?: typeof openFile;
  /** False in a browser, which has no save dialog. */
  inNativeWindow?: () => boolean;
  /** False while the window is hidden. */
  visible?: () => boolean;
}

export class CodeEditorState {
  readonly files;
  readonly language;
  readonly comments: FileComments;
  readonly index;

  private readonly editor: Pick<EditorStore, "filesOf" | "takeReveal" | "holdEdits" | "takeEdits">;
  private readonly tabId: string | null;
  private readonly isTabOpen: (tabId: string) => boolean;
  private readonly api: typeof editorApi;
  private readonly toasts: Pick<Toasts, "failure" | "info">;
  private readonly openFile: typeof openFile;
  private readonly inNativeWindow: () => boolean;
  private readonly visible: () => boolean;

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

  private savedText = "";
  private destroyed = false;
  private draftTimer: ReturnType<typeof setTimeout> | null = null;
  private outlineTimer: ReturnType<typeof setTimeout> | null = null;
  private help: EditorHelp | null = null;
  private releaseFiles: (() => void) | null = null;
  private stopListening: (() => void) | null = null;

  constructor(
    readonly workspaceId: string,
    readonly relativePath: string,
    options: CodeEditorStateOptions = {},
  ) {
    this.editor = options.editor ?? editor;
    this.tabId = options.tabId ?? null;
    this.isTabOpen = options.isTabOpen ?? ((tabId) => desktopDocument.workspaces.some((workspace) => workspace.tabs.some((tab) => tab.id === tabId)));
    this.api = options.api ?? editorApi;
    this.toasts = options.toasts ?? toasts;
    this.openFile = options.openFile ?? openFile;
    this.inNativeWindow = options.inNativeWindow ?? inNativeWindow;
    this.visible = options.visible ?? (() => document.visibilityState !== "hidden");
    this.files = this.editor.filesOf(workspaceId);
    this.language = languageOfPath(relativePath);
    this.comments = options.comments ?? new FileComments(workspaceId, relativePath);
    this.index = (options.index ?? repositoryIndex).of(workspaceId);
  }

  /** Why the editor does not open this file, when it does not. */
  get refusal(): string | null {
    const file = this.file;
    if (!file || file.kind === "text") return null;
    return file.kind === "image"
      ? `This is an image (${file.mediaType}, ${file.size} bytes); the editor opens text files only.`
      : `This is a binary file (${file.size} bytes); the editor opens text files only.`;
  }

  /** Reads the file and its draft, and makes the editor in `host` once both are in, with `help`'s keys and completions. */
  async mount(host: HTMLElement, help: EditorHelp): Promise<void> {
    this.help = help;
    this.releaseFiles = this.files.acquire();
    this.stopListening = this.files.onChange((path, event) => this.onDisk(path, event));
    const relativePath = this.relativePath;
    // The tab's own unsaved edits, when it was shown before: they, not a draft, are what it shows.
    const held = this.tabId ? this.editor.takeEdits(this.tabId, this.workspaceId, relativePath) : null;
    const [read, draft, module] = await Promise.all([
      // The time from the read's reply to the first frame of the editor is measured (bench/ reads it).
      this.load().then((read) => (performance.mark(`editor-read ${relativePath}`), read)),
      held ? null : this.api.loadDraft(this.workspaceId, relativePath).catch(() => null),
      import("./codemirror"),
    ]);
    this.loading = false;
    if (this.destroyed) {
      if (held) this.hold(held.file, held.contents);
      return;
    }
    if (held) this.takeUp(held, read);
    else if (read) this.adopt(read);
    else return;
    const shown = this.file!;
    if (shown.kind !== "text") return;
    const handle = await module.createEditor(
      host,
      shown.content,
      this.language.syntax,
      `Text of ${relativePath}`,
      {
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
        complete: help.complete,
        hover: help.hover,
        keys: [...help.keys, { key: "Mod-Shift-s", run: () => void this.saveAs() }],
      },
      held?.contents ?? null,
    );
    if (this.destroyed) {
      if (held) this.hold(shown, held.contents);
      return handle.destroy();
    }
    this.handle = handle;
    if (held) this.dirty = handle.dirty();
    requestAnimationFrame(() => {
      performance.mark(`editor-ready ${relativePath}`);
      performance.measure(`editor-open ${relativePath}`, `editor-read ${relativePath}`, `editor-ready ${relativePath}`);
    });
    if (draft && draft.content !== shown.content) this.draftOffer = draft;
    this.outline = handle.outline();
    const target = this.editor.takeReveal(this.workspaceId, relativePath);
    if (target) handle.reveal(target.line, target.column);
    await this.comments.load();
    void this.comments.reanchorAll(shown.content, shown.revision);
    handle.setComments(this.comments.threads.map((thread) => ({ line: thread.anchor.startLine, resolved: thread.status === "resolved", label: "Comment" })));
    help.attached();
  }

  /**
   * The editor goes away: unsaved edits are kept as a draft, and stay with
   * their tab while it is open; everything else the editor held is let go.
   */
  destroy(): void {
    this.destroyed = true;
    if (this.handle && this.file && this.dirty) this.hold(this.file, this.handle.contents());
    if (this.draftTimer) {
      clearTimeout(this.draftTimer);
      if (this.dirty) void this.keepDraft();
    }
    if (this.outlineTimer) clearTimeout(this.outlineTimer);
    this.stopListening?.();
    this.releaseFiles?.();
    this.handle?.destroy();
  }

  private hold(file: WorkspaceFile, contents: EditorContents): void {
    if (this.tabId) this.editor.holdEdits(this.tabId, { workspaceId: this.workspaceId, relativePath: this.relativePath, file, contents }, this.isTabOpen);
  }

  /**
   * Shows a tab's held edits over the file as it was read or saved then; a
   * change on disk since is told as one made while editing.
   */
  private takeUp(held: HeldEdits, read: WorkspaceFile | null): void {
    const readError = this.loadError;
    this.loadError = null;
    this.file = held.file;
    this.savedText = held.file.content;
    if (readError) this.notice = `The file could not be read again: ${readError}. Your unsaved edits are still here.`;
    else if (read && read.revision !== held.file.revision) this.diskChange = "changed";
  }

  private edited(changes: ChangeSet): void {
    this.dirty = this.handle?.dirty() ?? false;
    // An offered download holds the text as it was.
    this.download = null;
    if (this.draftTimer) clearTimeout(this.draftTimer);
    this.draftTimer = setTimeout(() => void this.keepDraft(), DRAFT_PAUSE_MS);
    this.help?.edited(changes);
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
    const kept = await settle(async () => {
      if (this.dirty) await this.api.saveDraft(this.workspaceId, this.relativePath, handle.text(), file.revision, file.modifiedAt);
      else await this.api.deleteDraft(this.workspaceId, this.relativePath);
    });
    if (!kept.ok) this.notice = `Unsaved edits could not be kept as a draft: ${kept.error}`;
  }

  private async load(): Promise<WorkspaceFile | null> {
    const read = await settle(() => this.api.readFile(this.workspaceId, this.relativePath));
    this.loadError = read.ok ? null : read.error;
    return read.ok ? read.value : null;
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
    await this.api.deleteDraft(this.workspaceId, this.relativePath).catch(() => false);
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
      const written = await this.api.writeFile(this.workspaceId, this.relativePath, text, file.revision, file.modifiedAt);
      this.adopt(written);
      handle.markSaved(doc);
      this.dirty = handle.dirty();
      this.diskChange = null;
      this.staleRefusal = null;
      this.notice = null;
      if (this.draftTimer) clearTimeout(this.draftTimer);
      await this.api.deleteDraft(this.workspaceId, this.relativePath).catch(() => false);
      this.index.invalidate(this.relativePath);
      void this.comments.reanchorAll(text, written.revision);
    } catch (error) {
      if (error instanceof CommandFailure && error.code === "WORKSPACE_FILE_STALE") this.staleRefusal = error.message;
      else this.toasts.failure(`${this.relativePath} could not be saved`, error);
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
    if (!this.inNativeWindow()) {
      this.download = downloadOf(this.handle.text(), "text/plain", this.relativePath.split("/").pop() || this.relativePath);
      return;
    }
    const text = this.handle.text();
    await attempt(`${this.relativePath} could not be saved elsewhere`, async () => {
      const saved = await this.api.saveAs(this.workspaceId, this.relativePath, text);
      if (!saved) return;
      this.toasts.info(`Saved as ${saved.relativePath}`);
      if (saved.relativePath !== this.relativePath) await this.openFile(this.workspaceId, saved.relativePath);
    });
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
    await attempt("The draft could not be deleted", () => this.api.deleteDraft(this.workspaceId, this.relativePath));
  }

  /** The user keeps their edits over the disk's change. */
  keepEdits(): void {
    this.diskChange = null;
    this.handle?.view.focus();
  }

  // A change made while the window was away (or the watcher was down) shows
  // when the user comes back to the file.
  async checkOnReturn(): Promise<void> {
    if (!this.file || !this.visible()) return;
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
    const target = this.editor.takeReveal(this.workspaceId, this.relativePath);
    if (target) this.handle.reveal(target.line, target.column);
  }

  /** Opens a place a result names: in this editor when it is this file. */
  async openAt(path: string, line: number, column: number): Promise<void> {
    if (path === this.relativePath) this.reveal(line, column);
    else await this.openFile(this.workspaceId, path, line, column);
  }

  /** Comments on the selected lines; true once the comment is kept. */
  async comment(body: string): Promise<boolean> {
    if (!this.handle || !this.file) return false;
    return this.comments.create(this.handle.text(), this.file.revision, this.selection.from, this.selection.to, body);
  }

  /** Shows the file's comments in the editor's gutter. */
  showMarks(): void {
    const handle = this.handle;
    const marks = this.comments.threads.map((thread) => ({
      line: thread.anchor.startLine,
      resolved: thread.status === "resolved",
      label: `${thread.status === "resolved" ? "Resolved comment" : "Comment"}: ${thread.messages[0]?.body.slice(0, 80) ?? ""}`,
    }));
    if (handle && !this.loading) handle.setComments(marks);
  }
}
