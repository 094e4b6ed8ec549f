// Positions and edits between the editor's text (offsets in UTF-16 code
// units) and the language servers' (zero-based line and UTF-16 character).

import type { ContentChange, LspPosition, TextEdit } from "./api";

/** The starting offset of each line of `text`. */
export function lineStarts(text: string): number[] {
  const starts = [0];
  for (let index = text.indexOf("\n"); index !== -1; index = text.indexOf("\n", index + 1)) starts.push(index + 1);
  return starts;
}

export function positionAt(starts: number[], offset: number): LspPosition {
  let low = 0;
  let high = starts.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (starts[middle]! <= offset) low = middle;
    else high = middle - 1;
  }
  return { line: low, character: offset - starts[low]! };
}

/** The offset of a position, kept inside the text (a line past the end is the end). */
export function offsetAt(text: string, starts: number[], position: LspPosition): number {
  if (position.line >= starts.length) return text.length;
  const start = starts[position.line]!;
  const end = position.line + 1 < starts.length ? starts[position.line + 1]! - 1 : text.length;
  return Math.min(start + position.character, end);
}

export interface OffsetEdit {
  from: number;
  to: number;
  insert: string;
}

/** Edits as offsets into `text`, in the order the server gave them. */
export function offsetEdits(text: string, edits: TextEdit[]): OffsetEdit[] {
  const starts = lineStarts(text);
  return edits.map((edit) => ({
    from: offsetAt(text, starts, edit.range.start),
    to: offsetAt(text, starts, edit.range.end),
    insert: edit.newText,
  }));
}

/**
 * Applies a server's edits to `text`. The edits all refer to the text before
 * any of them, so they are applied from the end; overlapping edits are a
 * malformed answer and refused rather than guessed at.
 */
export function applyEdits(text: string, edits: TextEdit[]): string {
  const sorted = offsetEdits(text, edits)
    .map((edit, order) => ({ ...edit, order }))
    .sort((a, b) => a.from - b.from || a.to - b.to || a.order - b.order);
  for (let index = 1; index < sorted.length; index++) {
    if (sorted[index]!.from < sorted[index - 1]!.to) throw new Error("The language server sent overlapping edits.");
  }
  let result = text;
  for (const edit of sorted.reverse()) result = result.slice(0, edit.from) + edit.insert + result.slice(edit.to);
  return result;
}

/** A text by lines, as the editor holds it (CodeMirror's `Text`). */
export interface LinedText {
  lineAt(offset: number): { number: number; from: number };
}

/** Edits of a text, as the editor gives them (CodeMirror's `ChangeSet`). */
export interface TextChanges {
  iterChanges(each: (fromA: number, toA: number, fromB: number, toB: number, inserted: { toString(): string }) => void): void;
}

/**
 * The protocol's content changes that turn `before` into the changed text.
 * Each applies to the text the ones before it left, so they run from the
 * end of the text back and every range is one of `before`.
 */
export function contentChanges(before: LinedText, changes: TextChanges): ContentChange[] {
  const position = (offset: number): LspPosition => {
    const line = before.lineAt(offset);
    return { line: line.number - 1, character: offset - line.from };
  };
  const result: ContentChange[] = [];
  changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    result.push({ range: { start: position(fromA), end: position(toA) }, text: inserted.toString() });
  });
  return result.reverse();
}
