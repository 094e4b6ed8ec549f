// The grids the terminal views fit their panes with, sent with the requests
// that start terminals: a shell draws its first prompt for the width it
// starts with, and a resize right after the start leaves the line it drew
// (zsh's partial-line mark) wrapped above the prompt.

import { paneOfTab, type TabState } from "./layout";
import type { WorkspaceTab } from "./api";
import type { TerminalPaneSize } from "../transport/wire.generated";
import { tracksOf } from "./terminal_grid";

export type { TerminalPaneSize };
export type GridSize = { cols: number; rows: number };

// A view that cannot measure (its pane never laid out, its modules never in)
// holds a start up no longer than this. A view measures once xterm.js's
// modules and the fonts are in, which on a loaded machine's first load takes
// well over a second: a start that went ahead then began its terminals at the
// back end's width, wider than a split tab's cells.
export const MEASURE_WAIT_MS = 5000;
// The fewest columns a terminal starts with (the back end's least).
const MIN_COLS = 2;
// What a cell of a split tab takes of its share beyond its terminal's grid:
// a terminal started a little narrower than it is drawn loses nothing.
const CELL_COLS = 4;
const CELL_ROWS = 2;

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
 * At most the grid of the smallest cell of a tab that draws its terminals
 * side by side or stacked, in a pane whose whole area fits `whole`: the
 * cell's share of it, less what a cell takes that the whole does not (a
 * divider, the cell's own margins and scroll bar, its header).
 */
export function cellBound(tab: WorkspaceTab, whole: GridSize): GridSize {
  const tracks = tracksOf(tab);
  const share = (values: number[]) => Math.min(...values);
  return {
    cols: Math.max(MIN_COLS, Math.floor(whole.cols * share(tracks.columns)) - CELL_COLS),
    rows: Math.max(1, Math.floor(whole.rows * share(tracks.rows)) - CELL_ROWS),
  };
}

/**
 * The size each terminal of the tabs would be drawn at: the one its own view
 * measured, else, for a terminal drawn over the whole of a pane (one hidden
 * behind another of its tab, or in a tab behind another of its pane), the
 * one a whole-pane view of that pane measured, and for one drawn in a cell
 * of a tab behind another, at most its cell's (`cellBound`): a shell started
 * narrower than it is drawn leaves nothing behind, one started wider leaves
 * its partial-line mark wrapped above its prompt. Terminals with none of
 * these are left out: they start at the size the back end has for them.
 */
export function paneSizes(state: TabState, measuredOf: (terminalId: string) => GridSize | null): TerminalPaneSize[] {
  const terminalTabs = state.tabs.filter((tab) => tab.type === "terminal");
  const paneOf = (tab: WorkspaceTab) => paneOfTab(state.layout, tab.id)?.id;
  const byPane = new Map<string, GridSize>();
  for (const tab of terminalTabs) {
    const pane = paneOf(tab);
    const size = tab.terminals.map((terminal) => measuredOf(terminal.id)).find((found) => found !== null);
    if (drawsWholeArea(tab) && pane && size && !byPane.has(pane)) byPane.set(pane, size);
  }
  const sizes: TerminalPaneSize[] = [];
  for (const tab of terminalTabs) {
    const pane = paneOf(tab);
    const whole = pane ? byPane.get(pane) : undefined;
    const fallback = whole && !drawsWholeArea(tab) ? cellBound(tab, whole) : whole;
    for (const terminal of tab.terminals) {
      const size = measuredOf(terminal.id) ?? fallback;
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
