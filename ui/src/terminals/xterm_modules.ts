// xterm.js and the add-on every terminal view needs to be shown, fetched
// once for the window's life. They weigh about a megabyte and take about a second to
// fetch and evaluate: the workspace screen fetches them ahead in idle time,
// so that a new workspace's first terminal does not wait for them.

import type { Terminal } from "@xterm/xterm";
import type { FitAddon } from "@xterm/addon-fit";

export interface XtermModules {
  Terminal: typeof Terminal;
  FitAddon: typeof FitAddon;
}

let pending: Promise<XtermModules> | null = null;

/** Fetches xterm.js, its fit add-on and its style sheet once; a failed fetch is tried again on the next call. */
export function loadXterm(): Promise<XtermModules> {
  if (pending) return pending;
  const loading = Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit"), import("@xterm/xterm/css/xterm.css")]).then(
    ([{ Terminal }, { FitAddon }]) => ({ Terminal, FitAddon }),
  );
  pending = loading;
  loading.catch(() => {
    if (pending === loading) pending = null;
  });
  return loading;
}

/**
 * Has xterm.js parse the next write in the task that makes it. It parses
 * each write in a task of its own, queued behind the page's waiting ones,
 * except the first write after the user's input, which it parses at once so
 * that an echo is not held back; output after a quiet spell (a prompt, an
 * echo) is given the same turn. On a loaded machine the tasks ahead held a
 * new terminal's first prompt back for a tenth to half a second. The write
 * buffer's hook is not public: a version without it parses as it always did.
 */
export function parseNextWriteAtOnce(term: Terminal): void {
  (term as unknown as { _core?: { _writeBuffer?: { handleUserInput?: () => void } } })._core?._writeBuffer?.handleUserInput?.();
}

/** The part of xterm.js 5.5 that its dispose() leaves behind (see disposeTerminal). */
interface KeptAfterDispose {
  _core?: { _coreBrowserService?: { _screenDprMonitor?: { dispose(): void } } };
}

/**
 * Disposes `term` whole. xterm.js 5.5 makes each opened terminal a watcher of
 * the screen's pixel ratio that its dispose() never lets go: the watcher's
 * window "resize" and media-query listeners outlived every terminal view, one
 * more each time a workspace's terminal was shown again. It is let go here.
 */
export function disposeTerminal(term: Terminal): void {
  const watcher = (term as unknown as KeptAfterDispose)._core?._coreBrowserService?._screenDprMonitor;
  term.dispose();
  watcher?.dispose();
}

let warmed: Promise<void> | null = null;

/**
 * Opens one terminal out of sight, has it parse and draw a line, and
 * disposes it: once for the window's life, at idle. The first terminal a
 * page opens pays for compiling much of xterm.js and for its renderer's
 * first styles, a tenth to half a second on a loaded machine, which a new
 * workspace's first prompt waited for. A page that has shown a terminal
 * already paid it, and skips this.
 */
export function warmXterm({ Terminal, FitAddon }: XtermModules): Promise<void> {
  if (warmed) return warmed;
  if (document.querySelector(".xterm")) {
    performance.mark("qm:xterm-warmed");
    return (warmed = Promise.resolve());
  }
  const host = document.createElement("div");
  host.setAttribute("aria-hidden", "true");
  host.inert = true;
  // Laid out, so that xterm.js measures its cells as a shown terminal does.
  host.style.cssText = "position:fixed;left:-10000px;top:0;width:640px;height:200px;visibility:hidden;pointer-events:none";
  document.body.append(host);
  const term = new Terminal({ rows: 8, cols: 60, disableStdin: true });
  try {
    term.loadAddon(new FitAddon());
    term.open(host);
  } catch (error) {
    // Nothing of a warm-up that failed stays in the page.
    disposeTerminal(term);
    host.remove();
    throw error;
  }
  warmed = new Promise<void>((done) => {
    term.write("\x1b[1;32mwarm\x1b[0m ~ %\r\n", () => requestAnimationFrame(() => done()));
  }).finally(() => {
    disposeTerminal(term);
    host.remove();
    performance.mark("qm:xterm-warmed");
  });
  return warmed;
}
