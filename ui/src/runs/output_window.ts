// A run's raw output cut into rows of a fixed number of columns, so that a
// view lays out only the rows on screen: a stored output of megabytes is
// held as text and never laid out whole. A line longer than the columns
// takes as many rows as it fills; the view lets the browser wrap the text it
// shows at exactly that width (a monospaced font, breaking anywhere), so
// that the rows it draws are the rows counted here. A character wider than
// one column (a tab, a wide glyph) makes its row wider than counted: the
// view then grows by as much, and every byte is still there.

import type { RunOutputChunk } from "./api";

/** A chunk as the view shows it: a stream other than standard output is named before its text. */
export const shownText = (chunk: RunOutputChunk) => (chunk.stream === "stdout" ? chunk.text : `[${chunk.stream}] ${chunk.text}`);

interface ChunkText {
  text: string;
  /** Where its line feeds are. */
  breaks: number[];
}

const chunkTexts = new WeakMap<RunOutputChunk, ChunkText>();
function chunkText(chunk: RunOutputChunk): ChunkText {
  let found = chunkTexts.get(chunk);
  if (found) return found;
  const text = shownText(chunk);
  const breaks: number[] = [];
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) breaks.push(at);
  found = { text, breaks };
  chunkTexts.set(chunk, found);
  return found;
}

export interface OutputLayout {
  chunks: readonly RunOutputChunk[];
  columns: number;
  /** Where each chunk's text begins in the whole text; one more at its end. */
  chunkStarts: number[];
  /** Where each line begins in the whole text; one more after the last. */
  lineStarts: number[];
  /** The rows before each line; one more: all of them. */
  rowsBefore: number[];
  rows: number;
}

/** The rows of `chunks` at `columns` a row. */
export function layoutOutput(chunks: readonly RunOutputChunk[], columns: number): OutputLayout {
  const width = Math.max(1, Math.floor(columns));
  const chunkStarts = [0];
  const lineStarts = [0];
  const rowsBefore = [0];
  let offset = 0;
  let rows = 0;
  const endLine = (end: number) => {
    // A line takes a row even when empty, and a row more for each width it fills beyond the first.
    rows += Math.max(1, Math.ceil((end - lineStarts.at(-1)!) / width));
    rowsBefore.push(rows);
    lineStarts.push(end + 1);
  };
  for (const chunk of chunks) {
    const { text, breaks } = chunkText(chunk);
    for (const at of breaks) endLine(offset + at);
    offset += text.length;
    chunkStarts.push(offset);
  }
  // The last line, unless the text ends with a line feed (which draws no empty row) or is empty.
  if (offset > lineStarts.at(-1)!) endLine(offset);
  return { chunks, columns: width, chunkStarts, lineStarts, rowsBefore, rows };
}

/** The last index in `sorted` whose value is at most `value`. */
function lastAtMost(sorted: readonly number[], value: number): number {
  let low = 0;
  let high = sorted.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (sorted[middle]! <= value) low = middle + 1;
    else high = middle;
  }
  return low - 1;
}

/** Where row `row` begins in the whole text. */
export function rowOffset(layout: OutputLayout, row: number): number {
  const total = layout.chunkStarts.at(-1)!;
  if (row >= layout.rows) return total;
  if (row <= 0) return 0;
  const line = lastAtMost(layout.rowsBefore, row);
  return Math.min(total, layout.lineStarts[line]! + (row - layout.rowsBefore[line]!) * layout.columns);
}

/** A piece of one chunk's text in the rows shown. */
export interface OutputPiece {
  key: string;
  stream: RunOutputChunk["stream"];
  text: string;
}

/** The text of rows `first` up to (not including) `last`, in the pieces of the chunks it comes from. */
export function outputRows(layout: OutputLayout, first: number, last: number): OutputPiece[] {
  const from = rowOffset(layout, first);
  const to = rowOffset(layout, last);
  const pieces: OutputPiece[] = [];
  if (to <= from) return pieces;
  for (let index = Math.max(0, lastAtMost(layout.chunkStarts, from)); index < layout.chunks.length; index++) {
    const start = layout.chunkStarts[index]!;
    if (start >= to) break;
    const chunk = layout.chunks[index]!;
    const text = chunkText(chunk).text.slice(Math.max(0, from - start), to - start);
    if (text) pieces.push({ key: chunk.id, stream: chunk.stream, text });
  }
  return pieces;
}
