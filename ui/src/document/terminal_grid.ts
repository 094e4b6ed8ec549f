// How a Terminal tab lays out its terminals: one at a time, side by side,
// stacked or in a grid, and the share of the tab's area each column and row
// takes. The terminals' tab edits and the measures of their panes both read it.

import type { WorkspaceTab } from "./api";
import type { TerminalLayout } from "../transport/wire.generated";

export type { TerminalLayout };

/** How a Terminal tab draws its terminals: one at a time behind a chooser, side by side, stacked, or in a grid. */
export const TERMINAL_LAYOUTS: readonly TerminalLayout[] = ["tabs", "split-horizontal", "split-vertical", "grid"];

export function layoutOf(tab: WorkspaceTab): TerminalLayout {
  return tab.type === "terminal" && TERMINAL_LAYOUTS.includes(tab.layout) ? tab.layout : "tabs";
}

/** The columns and rows a layout draws `count` terminals in. */
export function gridShape(layout: TerminalLayout, count: number): { columns: number; rows: number } {
  const n = Math.max(1, count);
  if (layout === "tabs") return { columns: 1, rows: 1 };
  if (layout === "split-horizontal") return { columns: n, rows: 1 };
  if (layout === "split-vertical") return { columns: 1, rows: n };
  const columns = Math.ceil(Math.sqrt(n));
  return { columns, rows: Math.ceil(n / columns) };
}

const validTrack = (value: unknown) => typeof value === "number" && Number.isFinite(value) && value > 0;

/** Shares summing to 1; equal shares when the stored ones do not fit `count` tracks. */
function shares(stored: unknown, count: number): number[] {
  if (Array.isArray(stored) && stored.length === count && stored.every(validTrack)) {
    const total = (stored as number[]).reduce((sum, value) => sum + value, 0);
    return (stored as number[]).map((value) => value / total);
  }
  return Array.from({ length: count }, () => 1 / count);
}

/** The shares of the tab's columns and rows as drawn: the stored sizes when they fit the layout, else equal ones. */
export function tracksOf(tab: WorkspaceTab): { columns: number[]; rows: number[] } {
  const shape = gridShape(layoutOf(tab), tab.type === "terminal" ? tab.terminals.length : 0);
  const sizes = tab.type === "terminal" ? tab.sizes : null;
  return { columns: shares(sizes?.columns, shape.columns), rows: shares(sizes?.rows, shape.rows) };
}
