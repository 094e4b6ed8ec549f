// The selection of an editor's text as the editor context command takes it:
// 1-based lines and columns (columns count characters), start before end.

export interface EditorSelection {
  startLine: number;
  startColumn: number;
  endLine: number;
  endColumn: number;
}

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
