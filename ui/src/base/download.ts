// What the desktop window saves through its save dialog, a browser is
// offered as a download, which it saves where its user says. The document
// travels in the link itself: the page's policy lets it fetch nothing but
// the bridge.

import { safeFileName } from "./visible_text";

export interface Download {
  url: string;
  name: string;
}

/** A link's target and file name for `content` of the given media type; a name from outside is made safe to save under. */
export function downloadOf(content: string, type: string, name: string): Download {
  return { url: `data:${type};charset=utf-8,${encodeURIComponent(content)}`, name: safeFileName(name) };
}
