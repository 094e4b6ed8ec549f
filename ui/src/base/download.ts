// What the desktop window saves through its save dialog, a browser is
// offered as a download, which it saves where its user says. The document
// travels in the link itself: the page's policy lets it fetch nothing but
// the bridge.

export interface Download {
  url: string;
  name: string;
}

/** A link's target and file name for `content` of the given media type. */
export function downloadOf(content: string, type: string, name: string): Download {
  return { url: `data:${type};charset=utf-8,${encodeURIComponent(content)}`, name };
}
