// The code editor itself, loaded on demand (dynamic import) by the editor
// component: CodeMirror with a syntax mode per language, the language
// server's diagnostics, completion and hover, comment markers in a gutter,
// and the editor's own keys. The component owns the file; this module owns
// the view.

import { autocompletion, type Completion, type CompletionContext, type CompletionResult } from "@codemirror/autocomplete";
import { HighlightStyle, ensureSyntaxTree, syntaxHighlighting, syntaxTree, type LanguageSupport } from "@codemirror/language";
import { lintGutter, setDiagnostics, type Diagnostic } from "@codemirror/lint";
import { type ChangeSet, Compartment, EditorState, Prec, RangeSet, StateEffect, StateField, Text, type Extension } from "@codemirror/state";
import { Direction, EditorView, GutterMarker, ViewPlugin, gutter, hoverTooltip, keymap, tooltips, type Tooltip, type ViewUpdate } from "@codemirror/view";
import { tags } from "@lezer/highlight";
import { basicSetup } from "codemirror";
import { loadMarkdownRenderer, type MarkdownRenderer } from "../base/markdown";
import type { SyntaxMode } from "./languages";

let markdownLoading: Promise<MarkdownRenderer> | null = null;
const hoverMarkdown = () => (markdownLoading ??= loadHoverMarkdown());

/**
 * The renderer of a language server's hover. Its headings are not the
 * page's: an h3 in a tooltip breaks the page's order of headings, so they
 * read as bold paragraphs.
 */
export async function loadHoverMarkdown(): Promise<MarkdownRenderer> {
  const markdown = await loadMarkdownRenderer();
  markdown.renderer.rules.heading_open = () => '<p class="cm-hover-heading"><strong>';
  markdown.renderer.rules.heading_close = () => "</strong></p>\n";
  return markdown;
}

const loaders: Record<SyntaxMode, () => Promise<LanguageSupport>> = {
  cpp: () => import("@codemirror/lang-cpp").then((m) => m.cpp()),
  css: () => import("@codemirror/lang-css").then((m) => m.css()),
  go: () => import("@codemirror/lang-go").then((m) => m.go()),
  html: () => import("@codemirror/lang-html").then((m) => m.html()),
  java: () => import("@codemirror/lang-java").then((m) => m.java()),
  javascript: () => import("@codemirror/lang-javascript").then((m) => m.javascript()),
  jsx: () => import("@codemirror/lang-javascript").then((m) => m.javascript({ jsx: true })),
  typescript: () => import("@codemirror/lang-javascript").then((m) => m.javascript({ typescript: true })),
  tsx: () => import("@codemirror/lang-javascript").then((m) => m.javascript({ typescript: true, jsx: true })),
  json: () => import("@codemirror/lang-json").then((m) => m.json()),
  markdown: () => import("@codemirror/lang-markdown").then((m) => m.markdown()),
  python: () => import("@codemirror/lang-python").then((m) => m.python()),
  rust: () => import("@codemirror/lang-rust").then((m) => m.rust()),
};

// Colours from the theme's variables, so both themes keep their contrast.
const highlight = HighlightStyle.define([
  { tag: [tags.keyword, tags.modifier, tags.controlKeyword, tags.operatorKeyword], color: "var(--syntax-keyword)" },
  { tag: [tags.string, tags.special(tags.string), tags.regexp], color: "var(--syntax-string)" },
  { tag: [tags.comment, tags.lineComment, tags.blockComment], color: "var(--syntax-comment)", fontStyle: "italic" },
  { tag: [tags.number, tags.bool, tags.null, tags.atom], color: "var(--syntax-number)" },
  { tag: [tags.typeName, tags.className, tags.namespace], color: "var(--syntax-type)" },
  {
    tag: [tags.function(tags.variableName), tags.function(tags.propertyName), tags.definition(tags.function(tags.variableName))],
    color: "var(--syntax-function)",
  },
  { tag: [tags.processingInstruction, tags.meta], color: "var(--syntax-meta)" },
  { tag: tags.heading, fontWeight: "bold" },
  { tag: tags.invalid, color: "var(--danger)" },
]);

// Room to type at the right: when typing lengthens the widest line, the text
// widens by a third of the view at once, not a character at a time, and when
// the cursor reaches the right or left edge the text scrolls by as much. A
// wider text lays out and redraws every visible line, and so does a sideways
// scroll: typing at the end of a long line in a narrow editor would do both
// with every key.
const ROOM_SHARE = 1 / 3;
const EDGE_PX = 8;

interface RoomMove {
  /** The content's new least width (0: as it is). */
  width: number;
  /** How far to scroll sideways. */
  scroll: number;
}

const roomToType = ViewPlugin.fromClass(
  class {
    private width = 0;
    // The text changed since the last measure (only typing widens the text).
    private edited = false;
    private readonly measure = {
      key: this,
      read: (view: EditorView) => this.read(view),
      write: (move: RoomMove, view: EditorView) => {
        if (move.width > this.width) view.contentDOM.style.minWidth = `${(this.width = move.width)}px`;
        if (move.scroll) view.scrollDOM.scrollLeft += move.scroll;
      },
    };

    update(update: ViewUpdate) {
      this.edited ||= update.docChanged;
      if (update.docChanged || update.selectionSet) update.view.requestMeasure(this.measure);
    }

    private read(view: EditorView): RoomMove {
      const move = { width: 0, scroll: 0 };
      const edited = this.edited;
      this.edited = false;
      if (view.textDirection !== Direction.LTR || !view.hasFocus) return move;
      const { head } = view.state.selection.main;
      const cursor = view.coordsAtPos(head);
      const end = view.coordsAtPos(view.state.doc.lineAt(head).to);
      if (!cursor || !end) return move;
      const scroller = view.scrollDOM;
      const box = scroller.getBoundingClientRect();
      const content = view.contentDOM.getBoundingClientRect();
      const gutters = scroller.querySelector<HTMLElement>(".cm-gutters");
      const left = box.left + (gutters?.offsetWidth ?? 0) + EDGE_PX;
      const right = box.left + scroller.clientWidth - EDGE_PX;
      const room = Math.max(0, (right - left) * ROOM_SHARE);
      if (edited && end.right > content.right - EDGE_PX) move.width = Math.ceil(end.right - content.left + room);
      // Only a cursor at the edge: one farther away is scrolled to as usual.
      if (cursor.right > right && cursor.left < right + EDGE_PX * 4) move.scroll = cursor.right - right + room;
      else if (cursor.left < left && cursor.right > left - EDGE_PX * 4) move.scroll = -Math.min(scroller.scrollLeft, left - cursor.left + room);
      return move;
    }
  },
);

const theme = EditorView.theme({
  "&": { height: "100%", backgroundColor: "var(--bg)", color: "var(--fg)" },
  ".cm-scroller": { fontFamily: "var(--mono)", lineHeight: "1.45" },
  ".cm-gutters": { backgroundColor: "var(--bg-sunken)", color: "var(--fg-muted)", borderRight: "1px solid var(--border)" },
  ".cm-activeLine": { backgroundColor: "color-mix(in srgb, var(--bg-selected) 35%, transparent)" },
  ".cm-activeLineGutter": { backgroundColor: "var(--bg-selected)", color: "var(--fg)" },
  "&.cm-focused .cm-cursor": { borderLeftColor: "var(--fg)" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "var(--bg-selected)" },
  ".cm-tooltip": { backgroundColor: "var(--bg-raised)", color: "var(--fg)", border: "1px solid var(--border)" },
  ".cm-tooltip-hover": { maxWidth: "560px", maxHeight: "320px", overflow: "auto", padding: "4px 8px" },
  ".cm-hover-text > :first-child": { marginTop: "0" },
  ".cm-hover-text > :last-child": { marginBottom: "0" },
  ".cm-hover-text p": { margin: "4px 0", fontSize: "inherit" },
  ".cm-hover-text hr": { border: "none", borderTop: "1px solid var(--border)", margin: "4px 0" },
  ".cm-hover-text pre": { fontFamily: "var(--mono)", whiteSpace: "pre-wrap", margin: "4px 0" },
  ".cm-hover-text code": { fontFamily: "var(--mono)" },
  ".cm-comment-gutter": { width: "18px", cursor: "pointer" },
  ".cm-comment-marker": { color: "var(--accent)", fontWeight: "bold" },
  ".cm-comment-marker.resolved": { color: "var(--fg-muted)" },
  ".cm-panels": { backgroundColor: "var(--bg-raised)", color: "var(--fg)" },
});

export interface CommentMark {
  line: number;
  resolved: boolean;
  label: string;
}

class CommentMarker extends GutterMarker {
  constructor(readonly mark: CommentMark) {
    super();
  }
  override eq(other: CommentMarker) {
    return other.mark.resolved === this.mark.resolved && other.mark.label === this.mark.label;
  }
  override toDOM() {
    const element = document.createElement("span");
    element.className = "cm-comment-marker" + (this.mark.resolved ? " resolved" : "");
    element.textContent = this.mark.resolved ? "✓" : "●";
    element.title = this.mark.label;
    element.setAttribute("aria-label", this.mark.label);
    element.dataset.line = String(this.mark.line);
    return element;
  }
}

const setComments = StateEffect.define<CommentMark[]>();
const commentField = StateField.define<RangeSet<GutterMarker>>({
  create: () => RangeSet.empty,
  update(value, transaction) {
    for (const effect of transaction.effects) {
      if (!effect.is(setComments)) continue;
      const doc = transaction.state.doc;
      const marks = effect.value
        .filter((mark) => mark.line >= 1 && mark.line <= doc.lines)
        .sort((a, b) => a.line - b.line)
        .map((mark) => new CommentMarker(mark).range(doc.line(mark.line).from));
      return RangeSet.of(marks, true);
    }
    return value.map(transaction.changes);
  },
});

export interface OutlineEntry {
  kind: string;
  label: string;
  line: number;
  depth: number;
}

const OUTLINE_NODES: Record<string, string> = {
  FunctionDeclaration: "function",
  ClassDeclaration: "class",
  InterfaceDeclaration: "interface",
  TypeAliasDeclaration: "type",
  EnumDeclaration: "enum",
  MethodDeclaration: "method",
  FunctionDefinition: "function",
  ClassDefinition: "class",
  StructSpecifier: "struct",
  ClassSpecifier: "class",
  EnumSpecifier: "enum",
  NamespaceDefinition: "namespace",
  FunctionItem: "function",
  StructItem: "struct",
  EnumItem: "enum",
  TraitItem: "trait",
  ImplItem: "impl",
  ModItem: "module",
  FuncDecl: "function",
  MethodDecl: "method",
  TypeSpec: "type",
};

/** The declarations of the document as its syntax tree has them, outermost first. */
export function outlineOf(state: EditorState, limit = 500): OutlineEntry[] {
  const entries: OutlineEntry[] = [];
  const open: number[] = [];
  (ensureSyntaxTree(state, state.doc.length, 50) ?? syntaxTree(state)).iterate({
    enter(node) {
      if (entries.length >= limit) return false;
      const kind = OUTLINE_NODES[node.name];
      if (!kind) return;
      // A specifier without a body is a use of the type, not its declaration.
      const text = state.doc.sliceString(node.from, Math.min(node.to, node.from + 200));
      if (node.name.endsWith("Specifier") && !text.includes("{")) return;
      while (open.length && open[open.length - 1]! <= node.from) open.pop();
      const line = state.doc.lineAt(node.from);
      const label = state.doc.sliceString(node.from, line.to).split("{")[0]!.trim().slice(0, 100);
      entries.push({ kind, label: label || kind, line: line.number, depth: open.length });
      open.push(node.to);
    },
  });
  return entries;
}

export interface EditorCallbacks {
  /** The text changed by `changes`; read it with `text()` only when needed (a large file is costly to copy). */
  onChange: (changes: ChangeSet) => void;
  onSave: () => void;
  onSelection: (line: number, endLine: number) => void;
  onCommentGutter: (line: number) => void;
  /** The syntax mode arrived: the outline can be read. */
  onLanguage: () => void;
  complete: ((offset: number, explicit: boolean) => Promise<Completion[] | null>) | null;
  hover: ((offset: number) => Promise<string | null>) | null;
  /** Language-server actions by key: definition, references, rename, format, code actions. */
  keys: { key: string; run: () => void }[];
}

/**
 * An editor's text as the user left it (selection and undo history with it),
 * the text on disk it is compared with, and where it was scrolled: what a
 * new editor of the same file takes up.
 */
export interface EditorContents {
  state: EditorState;
  saved: Text;
  scroll: StateEffect<unknown>;
}

export interface EditorHandle {
  view: EditorView;
  text(): string;
  replaceAll(text: string): void;
  /**
   * Remembers what is on disk: the text now, a document the editor held (the
   * cheapest to compare with later), or a text read from disk.
   */
  markSaved(saved?: Text | string): void;
  /** True when the text differs from what was last marked saved. */
  dirty(): boolean;
  /** The language servers' position (zero-based line, UTF-16 character) of an offset. */
  positionAt(offset: number): { line: number; character: number };
  /** The offset of a language server's position, kept inside the text (a line past the end is the end). */
  offsetOf(position: { line: number; character: number }): number;
  setDiagnostics(diagnostics: Diagnostic[]): void;
  setComments(marks: CommentMark[]): void;
  reveal(line: number, column?: number): void;
  outline(): OutlineEntry[];
  /** The text as it stands, for another editor of the file to take up (`createEditor`'s `contents`). */
  contents(): EditorContents;
  destroy(): void;
}

export async function createEditor(
  parent: HTMLElement,
  text: string,
  syntax: SyntaxMode | null,
  label: string,
  callbacks: EditorCallbacks,
  contents: EditorContents | null = null,
): Promise<EditorHandle> {
  const language = new Compartment();
  const completionSource = async (context: CompletionContext): Promise<CompletionResult | null> => {
    if (!callbacks.complete) return null;
    const word = context.matchBefore(/[\w$]*/);
    const afterMember = context.matchBefore(/(\.|->|::)[\w$]*$/);
    // Typing asks the server after a member access or a word's third character; Ctrl+Space always.
    if (!context.explicit && !afterMember && (!word || word.to - word.from < 3)) return null;
    const options = await callbacks.complete(context.pos, context.explicit);
    if (!options || context.aborted) return null;
    return { from: word ? word.from : context.pos, options, validFor: /^[\w$]*$/ };
  };
  const extensions: Extension[] = [
    basicSetup,
    Prec.highest(
      keymap.of([
        { key: "Mod-s", preventDefault: true, run: () => (callbacks.onSave(), true) },
        ...callbacks.keys.map(({ key, run }) => ({ key, preventDefault: true, run: () => (run(), true) })),
      ]),
    ),
    theme,
    roomToType,
    syntaxHighlighting(highlight),
    language.of([]),
    lintGutter(),
    // The editor's box is a layout boundary (CSS containment keeps a keystroke
    // from laying out the whole window), and it clips what overflows it: the
    // tooltips live outside it.
    tooltips({ parent: document.body }),
    // Asking the server sends it the whole text first: typing asks once it pauses, not between keys.
    autocompletion({ override: [completionSource], activateOnTyping: true, activateOnTypingDelay: 250 }),
    hoverTooltip(async (_view, pos): Promise<Tooltip | null> => {
      if (!callbacks.hover) return null;
      const contents = await callbacks.hover(pos);
      if (!contents) return null;
      // The server's hover is markdown; raw HTML in it stays text, as in every message.
      const markdown = await hoverMarkdown();
      return {
        pos,
        create: () => {
          const dom = document.createElement("div");
          dom.className = "cm-hover-text";
          // The tooltip lives in the body, outside every landmark: it is one of its own.
          dom.setAttribute("role", "region");
          dom.setAttribute("aria-label", "Hover information");
          dom.innerHTML = markdown.render(contents);
          return { dom };
        },
      };
    }),
    commentField,
    gutter({
      class: "cm-comment-gutter",
      markers: (view) => view.state.field(commentField),
      domEventHandlers: {
        mousedown: (view, block) => {
          callbacks.onCommentGutter(view.state.doc.lineAt(block.from).number);
          return true;
        },
      },
    }),
    // tabindex says in markup what contenteditable already does: the text takes focus by keyboard.
    EditorView.contentAttributes.of({ "aria-label": label, tabindex: "0" }),
    EditorView.updateListener.of((update) => {
      if (update.docChanged) callbacks.onChange(update.changes);
      if (update.selectionSet || update.docChanged) {
        const selection = update.state.selection.main;
        callbacks.onSelection(update.state.doc.lineAt(selection.from).number, update.state.doc.lineAt(selection.to).number);
      }
    }),
  ];
  // Taken-up contents get this editor's extensions; the state fields they share (the undo history among them) keep their values.
  const state = contents ? contents.state.update({ effects: StateEffect.reconfigure.of(extensions) }).state : EditorState.create({ doc: text, extensions });
  const view = new EditorView({ parent, state });
  if (contents) view.dispatch({ effects: contents.scroll });
  if (syntax) {
    void loaders[syntax]().then(
      (support) => {
        view.dispatch({ effects: language.reconfigure(support) });
        callbacks.onLanguage();
      },
      () => {},
    );
  }
  let saved: Text = contents?.saved ?? view.state.doc;
  return {
    view,
    text: () => view.state.doc.toString(),
    markSaved(next?: Text | string) {
      saved = next === undefined ? view.state.doc : typeof next === "string" ? Text.of(next.split("\n")) : next;
    },
    dirty() {
      const doc = view.state.doc;
      return doc.length !== saved.length || !doc.eq(saved);
    },
    positionAt(offset: number) {
      const line = view.state.doc.lineAt(offset);
      return { line: line.number - 1, character: offset - line.from };
    },
    offsetOf({ line, character }) {
      const doc = view.state.doc;
      if (line + 1 > doc.lines) return doc.length;
      const target = doc.line(line + 1);
      return Math.min(target.from + character, target.to);
    },
    replaceAll(next: string) {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: next } });
    },
    setDiagnostics(diagnostics: Diagnostic[]) {
      view.dispatch(setDiagnostics(view.state, diagnostics));
    },
    setComments(marks: CommentMark[]) {
      view.dispatch({ effects: setComments.of(marks) });
    },
    reveal(line: number, column = 1) {
      const target = view.state.doc.line(Math.min(Math.max(1, line), view.state.doc.lines));
      const at = Math.min(target.from + Math.max(0, column - 1), target.to);
      view.dispatch({ selection: { anchor: at }, effects: EditorView.scrollIntoView(at, { y: "center" }) });
      view.focus();
    },
    outline: () => outlineOf(view.state),
    contents: () => ({ state: view.state, saved, scroll: view.scrollSnapshot() }),
    destroy: () => view.destroy(),
  };
}
