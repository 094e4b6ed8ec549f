// Text that a person approves before it runs (an agent's command, a
// permission's title) shown so that nothing in it hides: long runs of spaces
// that push the rest out of view, control characters, and the invisible
// format characters (bidirectional overrides, zero-width characters) that
// reorder or hide what follows. Each becomes a visible mark.

export interface VisiblePart {
  text: string;
  /** True for a mark standing in for characters that would not show. */
  mark: boolean;
}

// More spaces than this in a row become one counted mark.
const SPACE_RUN = 2;

const hex = (code: number, width: number) => code.toString(16).toUpperCase().padStart(width, "0");

function markOf(character: string): string {
  const code = character.codePointAt(0)!;
  if (code < 0x20) return String.fromCodePoint(0x2400 + code);
  if (code === 0x7f) return "␡";
  if (code <= 0x9f) return `\\x${hex(code, 2)}`;
  return `⟨U+${hex(code, 4)}⟩`;
}

// Spaces in runs; controls (C0, DEL, C1); format characters, other spaces
// and line separators, which show nothing or look like a plain space.
const HIDDEN = / {3,}|[\u0000-\u001f\u007f-\u009f]|[\p{Cf}\p{Zl}\p{Zp}\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]/gu;

export function visibleParts(text: string): VisiblePart[] {
  return partsOf(text, HIDDEN);
}

// In a name, what reorders or hides its own characters: the directional
// marks, embeddings, overrides and isolates, the zero-width characters (a
// name that looks like another), control characters, and the line and
// paragraph separators, which a page draws as nothing.
const REORDERING = /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2060\u2066-\u2069\ufeff]/gu;

/**
 * A name from outside (a workspace's, a device's, an agent's) with its
 * reordering characters marked: a phone named "\u202eenohPi" reads as that,
 * not as "iPhone". Right-to-left letters themselves are left as they are.
 */
export function nameParts(text: string): VisiblePart[] {
  return partsOf(text, REORDERING);
}

// In longer text (an agent's message, a tool's output) the same, but for
// line breaks, carriage returns and tabs, which keep their meaning there.
const REORDERING_IN_TEXT = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f\u2028-\u202e\u2066-\u2069]/gu;

/** Text of many lines from outside, its reordering characters marked as in a name. */
export function textParts(text: string): VisiblePart[] {
  return partsOf(text, REORDERING_IN_TEXT);
}

/**
 * The same rule where no markup can go (an attribute, HTML that a library
 * wrote): each reordering character becomes its mark as plain text.
 */
export function outsidePlain(text: string): string {
  return text.replace(REORDERING_IN_TEXT, markOf);
}

/**
 * A name where no markup can isolate it (an `<option>`, a `title`, an
 * accessible name, the document's title): each character that `nameParts`
 * marks becomes its mark as plain text.
 */
export function namePlain(text: string): string {
  return text.replace(REORDERING, markOf);
}

/**
 * A name from outside set in a sentence of plain text (a palette action's
 * title, a toast, a `title` attribute): its reordering characters marked as
 * `namePlain` does, and the whole isolated between FSI and PDI, as `<bdi>`
 * isolates it in markup, so that neither its direction nor an override in it
 * reaches the fixed words around it.
 */
export function isolatedName(text: string): string {
  return `\u2068${namePlain(text)}\u2069`;
}

/** A text of isolated names as read or searched: without the isolates. */
export function withoutIsolates(text: string): string {
  return text.replace(/[\u2068\u2069]/g, "");
}

/**
 * A name from outside as the name of a file the page offers to save: what
 * would reorder or hide its characters (and a path separator) becomes "_",
 * so "\u202eexe.txt" is saved as "_exe.txt", not as a file that reads
 * "txt.exe". Never empty.
 */
export function safeFileName(name: string): string {
  const safe = name.replace(REORDERING, "_").replace(/[/\\]/g, "_");
  return safe === "" || safe === "." || safe === ".." ? "download" : safe;
}

function partsOf(text: string, hidden: RegExp): VisiblePart[] {
  const parts: VisiblePart[] = [];
  let last = 0;
  const plain = (end: number) => {
    if (end > last) parts.push({ text: text.slice(last, end), mark: false });
  };
  for (const match of text.matchAll(hidden)) {
    plain(match.index);
    const found = match[0];
    if (found.length > SPACE_RUN && found.trim() === "") parts.push({ text: `⟨${found.length} spaces⟩`, mark: true });
    else parts.push({ text: markOf(found), mark: true });
    // A line break stays a line break after its mark, so a second command reads as one.
    if (found === "\n") parts.push({ text: "\n", mark: false });
    last = match.index + found.length;
  }
  plain(text.length);
  return parts;
}
