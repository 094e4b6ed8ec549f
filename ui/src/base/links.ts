// Addresses that leave the application. Only http and https addresses become
// links, and a click on one goes to the desktop's opener: the page itself
// never navigates away, in the window or in a browser.

const WEB_SCHEMES = new Set(["http:", "https:"]);

/** The address as a link may carry it: an absolute http(s) address with a host, or null. */
export function webAddress(text: unknown): string | null {
  if (typeof text !== "string") return null;
  const trimmed = text.trim();
  // A control character or space inside an address is read differently by
  // the parser and the eye.
  if (!trimmed || /[\u0000-\u0020\u007f-\u009f]/.test(trimmed)) return null;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return null;
  }
  if (!WEB_SCHEMES.has(url.protocol) || !url.hostname || url.username || url.password) return null;
  return url.href;
}

/** What a click on a link with `href` does: open it outside, stay (the page's own link), or do nothing. */
export type LinkClick = { open: string } | "page" | "refuse";

export function linkClick(href: string, pageAddress: string): LinkClick {
  let url: URL;
  try {
    url = new URL(href, pageAddress);
  } catch {
    return "refuse";
  }
  // Compared by scheme and host: the window's own scheme has no origin of
  // its own to the URL parser ("null", as javascript: and data: do).
  const page = new URL(pageAddress);
  if (url.protocol === page.protocol && url.host === page.host) return "page";
  const address = webAddress(url.href);
  return address ? { open: address } : "refuse";
}

/**
 * Sends clicks on links that leave the page to `open`, and keeps every
 * other way out (javascript:, data:, file:) from navigating. A click that a
 * component already handled (default prevented) is left alone. Returns the
 * remover.
 */
export function routeLinkClicks(root: Document, open: (address: string) => void): () => void {
  const clicked = (event: MouseEvent) => {
    if (event.defaultPrevented || (event.type === "auxclick" && event.button !== 1)) return;
    const anchor = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!(anchor instanceof HTMLAnchorElement) || anchor.hasAttribute("download")) return;
    const verdict = linkClick(anchor.getAttribute("href") ?? "", root.location.href);
    if (verdict === "page") return;
    event.preventDefault();
    if (verdict !== "refuse") open(verdict.open);
  };
  root.addEventListener("click", clicked);
  root.addEventListener("auxclick", clicked);
  return () => {
    root.removeEventListener("click", clicked);
    root.removeEventListener("auxclick", clicked);
  };
}
