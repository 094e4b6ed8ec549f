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
