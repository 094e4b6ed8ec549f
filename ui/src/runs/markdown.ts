// Agent messages are markdown, rendered by the shared renderer (loaded on
// first use; it is not part of the window's first load).

import { loadMarkdownRenderer, type MarkdownRenderer } from "../base/markdown";

let renderer: Promise<MarkdownRenderer> | null = null;
let loaded: MarkdownRenderer | null = null;

export function markdownRenderer(): Promise<MarkdownRenderer> {
  renderer ??= loadMarkdownRenderer().then((markdown) => (loaded = markdown));
  return renderer;
}

// One line with no character that markdown reads as markup, nothing at its
// start that opens a block, and no address that becomes a link: markdown-it
// would write it as one paragraph, so the view writes that paragraph itself.
const PLAIN = /^(?![\d+\-=>])[^\\`*_[\]<>&#!|~\s](?:[^\\`*_[\]<>&#!|~\r\n\t]*[^\\`*_[\]<>&#!|~\s])?$/;
const ADDRESS = /\/\//;

export function isPlainLine(text: string): boolean {
  return PLAIN.test(text) && !ADDRESS.test(text);
}

/**
 * The message as HTML once the library is in, or null before: a running
 * agent's stream brings dozens of new messages with each read, so they are
 * written at once rather than each waiting for its own turn.
 */
export function renderMarkdown(text: string): string | null {
  return loaded ? loaded.render(text) : null;
}
