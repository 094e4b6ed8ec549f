// Messages are markdown, rendered by the shared renderer (raw HTML off, web
// links only). The library loads with the first conversation, not with the
// window.

import { loadMarkdownRenderer } from "../base/markdown";

type Render = (text: string) => string;

let loading: Promise<Render> | null = null;
const CACHE_LIMIT = 4000;

export function loadMarkdown(): Promise<Render> {
  loading ??= loadMarkdownRenderer().then((md) => {
    // A conversation renders the same messages again and again as it grows;
    // each text is parsed once (the newest few thousand are kept).
    const cache = new Map<string, string>();
    return (text: string) => {
      let html = cache.get(text);
      if (html === undefined) {
        html = md.render(text);
        if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value!);
        cache.set(text, html);
      }
      return html;
    };
  });
  return loading;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/gm;

/**
 * Where a reply still being written splits into paragraphs that are done
 * (rendered as markdown, once each time a paragraph completes) and the one
 * being written (shown as it comes). A cut never falls inside an open code
 * fence: the fence goes with the paragraph being written.
 */
export function settledLength(text: string): number {
  let cut = text.lastIndexOf("\n\n");
  if (cut < 0) return 0;
  let open: number | null = null;
  let marker = "";
  FENCE.lastIndex = 0;
  for (let match = FENCE.exec(text); match && match.index < cut; match = FENCE.exec(text)) {
    const fence = match[1]!;
    if (open === null) ((open = match.index), (marker = fence));
    else if (fence[0] === marker[0] && fence.length >= marker.length && !match[2]!.trim()) open = null;
  }
  if (open !== null) cut = text.lastIndexOf("\n\n", open);
  return cut < 0 ? 0 : cut + 2;
}
