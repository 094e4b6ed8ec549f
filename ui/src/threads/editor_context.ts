// The selection of an editor's text as the editor context command takes it:
// 1-based lines and columns (columns count characters), start before end;
// the actions a file can be handed to a thread with; and the note that says,
// beside the user's message, which file and lines it was about.

import type { EditorSelection, ThreadEditorAction } from "../transport/wire.generated";

export type { EditorSelection };

function position(text: string, offset: number): { line: number; column: number } {
  const before = text.slice(0, offset);
  const lines = before.split("\n");
  return { line: lines.length, column: [...lines[lines.length - 1]!].length + 1 };
}

/** The selection between two offsets of `text` (in either order); null when nothing is selected. */
export function selectionOf(text: string, from: number, to: number): EditorSelection | null {
  const start = Math.max(0, Math.min(from, to, text.length));
  const end = Math.min(text.length, Math.max(from, to));
  if (start === end) return null;
  const a = position(text, start);
  const b = position(text, end);
  return { startLine: a.line, startColumn: a.column, endLine: b.line, endColumn: b.column };
}

export type EditorAction = ThreadEditorAction;

/** The actions in the order they are offered; the read-only ones need an agent with a read-only mode. */
export const EDITOR_ACTIONS: { action: EditorAction; label: string; readOnly: boolean }[] = [
  { action: "ask", label: "Ask about it", readOnly: true },
  { action: "plan", label: "Plan a change", readOnly: true },
  { action: "inline-edit", label: "Edit it", readOnly: false },
  { action: "agent", label: "Work from it", readOnly: false },
  { action: "review", label: "Review it", readOnly: true },
];

/** Where a selection lies, in words: "lines 3–5", "line 3", or "the whole file". */
export function selectionText(selection: EditorSelection | null): string {
  if (!selection) return "the whole file";
  return selection.startLine === selection.endLine ? `line ${selection.startLine}` : `lines ${selection.startLine}–${selection.endLine}`;
}

/** The note for a user message whose payload carries the editor context it was sent with; null for any other. */
export function editorContextNote(payload: Record<string, unknown> | null | undefined): string | null {
  const context = payload?.editorContext as { action?: unknown; relativePath?: unknown; selection?: unknown } | undefined;
  if (!context || typeof context.relativePath !== "string") return null;
  const selection = context.selection as EditorSelection | null | undefined;
  const label = EDITOR_ACTIONS.find((entry) => entry.action === context.action)?.label ?? "About";
  return `${label}: ${context.relativePath}, ${selectionText(selection && typeof selection.startLine === "number" ? selection : null)}`;
}

/** A file of the editor, as saved, and the selection in it, on its way to a thread. */
export interface EditorHandOff {
  workspaceId: string;
  relativePath: string;
  revision: string;
  modifiedAt: number;
  selection: EditorSelection | null;
  selectedText: string;
}

/** The hand-off of `text` (the file as saved) with the selection between two offsets. */
export function handOffOf(
  file: { workspaceId: string; relativePath: string; revision: string; modifiedAt: number; text: string },
  from: number,
  to: number,
): EditorHandOff {
  const selection = selectionOf(file.text, from, to);
  return {
    workspaceId: file.workspaceId,
    relativePath: file.relativePath,
    revision: file.revision,
    modifiedAt: file.modifiedAt,
    selection,
    selectedText: selection ? file.text.slice(Math.min(from, to), Math.max(from, to)) : "",
  };
}

/** The editor context request that hands the file to the thread with the user's words. */
export function editorContextRequest(handOff: EditorHandOff, threadId: string, action: EditorAction, prompt: string) {
  return {
    action,
    baseModifiedAt: handOff.modifiedAt,
    baseRevision: handOff.revision,
    prompt,
    relativePath: handOff.relativePath,
    threadId,
    workspaceId: handOff.workspaceId,
    ...(handOff.selection ? { selection: handOff.selection, selectedText: handOff.selectedText } : {}),
  };
}
