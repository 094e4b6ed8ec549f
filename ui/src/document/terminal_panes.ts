// The grids the terminal views fit their panes with, sent with the requests
// that start terminals: a shell draws its first prompt for the width it
// starts with, and a resize right after the start leaves the line it drew
// (zsh's partial-line mark) wrapped above the prompt.

import { paneOfTab, type TabState } from "./layout";
import type { WorkspaceTab } from "./api";
import type { TerminalPaneSize } from "../transport/wire.generated";

export type { TerminalPaneSize };
export type GridSize = { cols: number; rows: number };

// A view that cannot measure (its pane never laid out, its modules never in)
// holds a start up no longer than this.
export const MEASURE_WAIT_MS = 1000;

/**
 * Resolves once the page has drawn what was shown before the call, so that
 * the views it opens are known: the page's update runs in the microtask that
 * the change queued, ahead of this one. Svelte's `tick()` would flush the
 * update itself, inside this caller, and a failure there would fail the
 * caller's write.
 */
export const viewsOpened = (): Promise<void> => new Promise((resolve) => queueMicrotask(resolve));

/** One open view's measure of its pane. */
export interface PaneMeasure {
  /** The grid the view fits its pane with now. */
  measured(size: GridSize): void;
  /** The view measured with its fonts in, or cannot measure: a start waits no longer. */
  settled(): void;
  /** The view is gone: its pane's size no longer holds. */
  close(): void;
}

interface OpenView {
  terminalId: string;
  size: GridSize | null;
  settled: Promise<void>;
}

// A Terminal tab that draws one terminal at a time (or has only one) draws
// it over the whole of its pane's area.
const drawsWholeArea = (tab: WorkspaceTab) => tab.type === "terminal" && (tab.layout === "tabs" || tab.terminals.length === 1);

/**
 * The size each terminal of the tabs would be drawn at: the one its own view
 * measured, else, for a terminal drawn over the whole of a pane (one hidden
 * behind another of its tab, or in a tab behind another of its pane), the
 * one a whole-pane view of that pane measured. Terminals with neither are
 * left out: they start at the size the back end has for them.
 */
export function paneSizes(state: TabState, measuredOf: (terminalId: string) => GridSize | null): TerminalPaneSize[] {
  const terminalTabs = state.tabs.filter((tab) => tab.type === "terminal");
  const paneOf = (tab: WorkspaceTab) => (drawsWholeArea(tab) ? paneOfTab(state.layout, tab.id)?.id : undefined);
  const byPane = new Map<string, GridSize>();
  for (const tab of terminalTabs) {
    const pane = paneOf(tab);
    const size = tab.terminals.map((terminal) => measuredOf(terminal.id)).find((found) => found !== null);
    if (pane && size && !byPane.has(pane)) byPane.set(pane, size);
  }
  const sizes: TerminalPaneSize[] = [];
  for (const tab of terminalTabs) {
    const pane = paneOf(tab);
    for (const terminal of tab.terminals) {
      const size = measuredOf(terminal.id) ?? (pane ? byPane.get(pane) : undefined);
      if (size) sizes.push({ terminalId: terminal.id, cols: size.cols, rows: size.rows });
    }
  }
  return sizes;
}

/** The open terminal views' measures of their panes. */
export class TerminalPanes {
  private readonly open = new Set<OpenView>();

  constructor(private readonly waitMs = MEASURE_WAIT_MS) {}

  /** A view of the terminal opens: a start of it waits for its measure. */
  opening(terminalId: string): PaneMeasure {
    let settle = () => {};
    const view: OpenView = { terminalId, size: null, settled: new Promise<void>((done) => (settle = done)) };
    this.open.add(view);
    return {
      measured: (size) => (view.size = size),
      settled: () => settle(),
      close: () => {
        this.open.delete(view);
        settle();
      },
    };
  }

  private sizeOf(terminalId: string): GridSize | null {
    let size: GridSize | null = null;
    for (const view of this.open) if (view.terminalId === terminalId && view.size) size = view.size;
    return size;
  }

  /** The sizes of the tabs' terminals (see `paneSizes`), once the open views of those in `waitFor` have measured. */
  async sizesOf(state: TabState, waitFor: ReadonlySet<string>): Promise<TerminalPaneSize[]> {
    const waiting = [...this.open].filter((view) => waitFor.has(view.terminalId)).map((view) => view.settled);
    if (waiting.length) {
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([Promise.all(waiting), new Promise<void>((done) => (timer = setTimeout(done, this.waitMs)))]);
      clearTimeout(timer);
    }
    return paneSizes(state, (id) => this.sizeOf(id));
  }
}

/** The window's terminal views. */
export const terminalPanes = new TerminalPanes();
