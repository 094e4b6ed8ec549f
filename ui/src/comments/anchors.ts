// Anchors of comment threads: the selected lines, with fingerprints of them
// and of up to three lines on each side, so that a thread can be found again
// when lines move. The back end stores them as given; this module makes
// them and re-anchors a thread in the text as it is now.

import type { AnchorState, CommentAnchor, Confidence } from "./api";

export const CONTEXT_LINES = 3;
export const MAX_SELECTED_LINES = 80;
const SIGNATURE_BYTES = 128;

/** A short stable hash of some lines, trailing spaces ignored: never empty. */
export function fingerprint(lines: string[]): string {
  const text = lines.map((line) => line.trimEnd()).join("\n");
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let index = 0; index < text.length; index++) {
    const code = text.charCodeAt(index);
    h1 = Math.imul(h1 ^ code, 2654435761);
    h2 = Math.imul(h2 ^ code, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return `${lines.length}:${(h2 >>> 0).toString(16).padStart(8, "0")}${(h1 >>> 0).toString(16).padStart(8, "0")}`;
}

function limitBytes(text: string, bytes: number): string {
  const encoder = new TextEncoder();
  let result = "";
  for (const character of text) {
    if (encoder.encode(result + character).length > bytes) break;
    result += character;
  }
  return result;
}

/** The first non-blank selected line, trimmed, as a person would recognise the place. */
function signature(lines: string[]): string {
  const line = lines.find((candidate) => candidate.trim() !== "")?.trim() ?? "";
  // Control characters other than tab are not plain text for the store.
  const plain = limitBytes(line.replace(/[\u0000-\u0008\u000a-\u001f\u007f]/g, " "), SIGNATURE_BYTES);
  return plain || "(blank lines)";
}

function contextOf(lines: string[], start: number, count: number) {
  const before = lines.slice(Math.max(0, start - CONTEXT_LINES), start);
  const after = lines.slice(start + count, start + count + CONTEXT_LINES);
  return { before, after };
}

/**
 * The anchor of lines `startLine`..`endLine` (1-based, inclusive) of `text`,
 * read at `revision`. More than 80 lines keep the first 80 and say so.
 */
export function makeAnchor(text: string, relativePath: string, revision: string, startLine: number, endLine: number): CommentAnchor {
  const lines = text.split("\n");
  const first = Math.min(Math.max(1, startLine), lines.length);
  const last = Math.min(Math.max(first, endLine), lines.length);
  const count = Math.min(last - first + 1, MAX_SELECTED_LINES);
  const selected = lines.slice(first - 1, first - 1 + count);
  const { before, after } = contextOf(lines, first - 1, count);
  return {
    afterFingerprint: fingerprint(after),
    afterLineCount: after.length,
    baseRevision: revision,
    beforeFingerprint: fingerprint(before),
    beforeLineCount: before.length,
    endColumn: (lines[last - 1]?.length ?? 0) + 1,
    endLine: last,
    relativePath,
    selectedFingerprint: fingerprint(selected),
    selectedSignature: signature(selected),
    selectedLineCount: count,
    startColumn: 1,
    startLine: first,
    truncated: last - first + 1 > MAX_SELECTED_LINES,
  };
}

export interface Reanchoring {
  anchor: CommentAnchor;
  anchorState: AnchorState;
  confidence: Confidence;
  /** What the search found, in words. */
  found: string;
  /** False when the thread is where it was, with the same context. */
  changed: boolean;
}

/** Finds the thread's lines in `text` as it is now. */
export function reanchor(text: string, anchor: CommentAnchor, revision: string): Reanchoring {
  const lines = text.split("\n");
  const count = anchor.selectedLineCount;
  const contextMatches = (start: number) => {
    const { before, after } = contextOf(lines, start, count);
    return fingerprint(before) === anchor.beforeFingerprint && fingerprint(after) === anchor.afterFingerprint;
  };
  const candidates: number[] = [];
  for (let start = 0; start + count <= lines.length; start++) {
    if (fingerprint(lines.slice(start, start + count)) === anchor.selectedFingerprint) candidates.push(start);
  }
  const at = (start: number, anchorState: AnchorState, confidence: Confidence, found: string): Reanchoring => {
    const moved = makeAnchor(text, anchor.relativePath, revision, start + 1, start + count);
    const next = { ...moved, selectedSignature: anchor.selectedSignature, truncated: anchor.truncated };
    const changed =
      next.startLine !== anchor.startLine ||
      next.endLine !== anchor.endLine ||
      next.beforeFingerprint !== anchor.beforeFingerprint ||
      next.afterFingerprint !== anchor.afterFingerprint;
    return { anchor: changed ? next : anchor, anchorState, confidence, found, changed };
  };
  const old = anchor.startLine - 1;
  if (candidates.length === 0)
    return { anchor, anchorState: "stale", confidence: "none", found: "The commented lines are no longer in the file.", changed: false };
  const withContext = candidates.filter(contextMatches);
  const where = (start: number) => (start === old ? `still at line ${start + 1}` : `moved from line ${anchor.startLine} to line ${start + 1}`);
  if (candidates.length === 1) {
    const start = candidates[0]!;
    return withContext.length
      ? at(start, "active", "exact", `Found the lines ${where(start)}.`)
      : at(start, "active", "high", `Found the lines ${where(start)}; the lines around them changed.`);
  }
  if (withContext.length === 1) {
    const start = withContext[0]!;
    return at(start, "active", "medium", `Found ${candidates.length} copies of the lines; the one with the same surroundings is ${where(start)}.`);
  }
  const nearest = candidates.reduce((best, start) => (Math.abs(start - old) < Math.abs(best - old) ? start : best));
  return at(nearest, "ambiguous", "low", `Found ${candidates.length} copies of the lines; kept the nearest, ${where(nearest)}.`);
}
