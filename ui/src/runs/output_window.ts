// A run's raw output cut into rows of a fixed number of columns, so that a
// view lays out only the rows on screen: a stored output of megabytes is
// held as text and never laid out whole. A line longer than the columns
// takes as many rows as it fills; the view lets the browser wrap the text it
// shows at exactly that width (a monospaced font, breaking anywhere), so
// that the rows it draws are the rows counted here. A character wider than
// one column (a tab, a wide glyph) makes its row wider than counted: the
// view then grows by as much, and every byte is still there. Where the
// lines of a long output end is found in steps between frames, the newest
// first, so that neither opening nor a new chunk holds up a frame.

import { afterNextFrame } from "../base/idle";
import type { RunOutputChunk } from "./api";
import { shownText } from "./shown_text";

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

/**
 * Finds the line feeds of `chunks`' texts, the newest chunk first, until
 * `enough` (told the characters read so far) says to stop; returns the
 * first index from which every chunk's line feeds are known.
 */
export function findBreaks(chunks: readonly RunOutputChunk[], enough: (read: number) => boolean): number {
  let read = 0;
  let from = chunks.length;
  while (from > 0) {
    const chunk = chunks[from - 1]!;
    if (!chunkTexts.has(chunk)) {
      if (read > 0 && enough(read)) break;
      read += chunkText(chunk).text.length;
    }
    from--;
  }
  return from;
}

// The newest characters whose line feeds are found at once, when a view
// opens or the output grows: a few hundred screens. Older ones are found in
// steps of about STEP_MS (a chunk at least), each after a frame is drawn.
export const FIRST_CHARS = 256 * 1024;
const STEP_MS = 6;

export interface BreakSteps {
  clock?: () => number;
  /** Runs a step later; returns what cancels it. */
  later?: (step: () => void) => () => void;
}

/**
 * Finds the line feeds of `chunks`, so that they can be laid out without
 * holding up a frame: the newest at once, then `found` is told the first
 * index from which all are known; when older chunks remain, they are read in
 * steps after the frames that follow, and `found(0)` tells when all are
 * known. Returns what stops the steps.
 */
export function findBreaksInSteps(chunks: readonly RunOutputChunk[], found: (from: number) => void, steps: BreakSteps = {}): () => void {
  const clock = steps.clock ?? (() => performance.now());
  const later = steps.later ?? afterNextFrame;
  const first = findBreaks(chunks, (read) => read >= FIRST_CHARS);
  found(first);
  if (first === 0) return () => {};
  let cancel = () => {};
  const step = () => {
    const start = clock();
    if (findBreaks(chunks, () => clock() - start >= STEP_MS) === 0) found(0);
    else cancel = later(step);
  };
  cancel = later(step);
  return () => cancel();
}

export interface OutputLayout {
  chunks: readonly RunOutputChunk[];
  columns: number;
  /** Where each chunk's text begins in the whole text; one more at its end. */
  chunkStarts: Float64Array;
  /** Where each line begins in the whole text; one more after the last. */
  lineStarts: Float64Array;
  /** The rows before each line; one more: all of them. */
  rowsBefore: Float64Array;
  rows: number;
}

/**
 * The rows of `chunks` at `columns` a row. It runs whenever the width or the
 * output changes, over megabytes: one pass over each chunk's line feeds
 * (found once per chunk), into arrays sized up front.
 */
export function layoutOutput(chunks: readonly RunOutputChunk[], columns: number): OutputLayout {
  const width = Math.max(1, Math.floor(columns));
  const texts = chunks.map(chunkText);
  let lines = 1;
  for (const { breaks } of texts) lines += breaks.length;
  const chunkStarts = new Float64Array(chunks.length + 1);
  const lineStarts = new Float64Array(lines + 1);
  const rowsBefore = new Float64Array(lines + 1);
  let offset = 0;
  let rows = 0;
  let line = 0;
  let lineStart = 0;
  for (let index = 0; index < texts.length; index++) {
    const { text, breaks } = texts[index]!;
    for (let i = 0; i < breaks.length; i++) {
      const end = offset + breaks[i]!;
      // A line takes a row even when empty, and a row more for each width it fills beyond the first.
      rows += end - lineStart > width ? Math.ceil((end - lineStart) / width) : 1;
      rowsBefore[++line] = rows;
      lineStart = lineStarts[line] = end + 1;
    }
    offset += text.length;
    chunkStarts[index + 1] = offset;
  }
  // The last line, unless the text ends with a line feed (which draws no empty row) or is empty.
  if (offset > lineStart) {
    rows += Math.ceil((offset - lineStart) / width);
    rowsBefore[++line] = rows;
    lineStarts[line] = offset + 1;
  }
  const used = line + 1;
  return {
    chunks,
    columns: width,
    chunkStarts,
    lineStarts: used < lineStarts.length ? lineStarts.subarray(0, used) : lineStarts,
    rowsBefore: used < rowsBefore.length ? rowsBefore.subarray(0, used) : rowsBefore,
    rows,
  };
}

/** The last index in `sorted` whose value is at most `value`. */
function lastAtMost(sorted: ArrayLike<number>, value: number): number {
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
  const total = layout.chunkStarts[layout.chunks.length]!;
  if (row >= layout.rows) return total;
  if (row <= 0) return 0;
  const line = lastAtMost(layout.rowsBefore, row);
  return Math.min(total, layout.lineStarts[line]! + (row - layout.rowsBefore[line]!) * layout.columns);
}

/** The row that holds offset `offset` of the whole text. */
export function rowAt(layout: OutputLayout, offset: number): number {
  if (layout.rows === 0 || offset <= 0) return 0;
  const line = Math.max(0, lastAtMost(layout.lineStarts, offset));
  if (line >= layout.lineStarts.length - 1) return layout.rows;
  return Math.min(layout.rowsBefore[line + 1]! - 1, layout.rowsBefore[line]! + Math.floor((offset - layout.lineStarts[line]!) / layout.columns));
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
