import { expect, test } from "vitest";
import type { WorkspaceTab } from "../../src/document/api";
import type { TabState } from "../../src/document/layout";
import { paneSizes, TerminalPanes, type GridSize } from "../../src/document/terminal_panes";

function terminalTab(id: string, layout: "tabs" | "grid", ...terminals: string[]): WorkspaceTab {
  return {
    type: "terminal",
    id,
    name: id,
    activeTerminalId: terminals[0]!,
    layout,
    terminals: terminals.map((terminal) => ({ id: terminal, kind: "bash", name: terminal })),
  } as WorkspaceTab;
}

// Pane "left" shows tab a (one at a time: t1 in front of t2) with tab b behind it;
// pane "right" shows tab c, a grid of t4 and t5 (t5 not yet measured).
const state: TabState = {
  tabs: [terminalTab("a", "tabs", "t1", "t2"), terminalTab("b", "tabs", "t3"), terminalTab("c", "grid", "t4", "t5")],
  activeTabId: "a",
  layout: {
    activePaneId: "left",
    root: {
      type: "split",
      id: "s",
      direction: "horizontal",
      ratio: 0.5,
      children: [
        { type: "leaf", id: "left", tabIds: ["a", "b"], activeTabId: "a" },
        { type: "leaf", id: "right", tabIds: ["c"], activeTabId: "c" },
      ],
    },
  },
};

test("a terminal starts at its own view's size, or at its pane's when drawn over the whole pane", () => {
  const measured: Record<string, GridSize> = { t1: { cols: 90, rows: 40 }, t4: { cols: 44, rows: 40 } };
  expect(paneSizes(state, (id) => measured[id] ?? null)).toEqual([
    { terminalId: "t1", cols: 90, rows: 40 },
    { terminalId: "t2", cols: 90, rows: 40 },
    { terminalId: "t3", cols: 90, rows: 40 },
    { terminalId: "t4", cols: 44, rows: 40 },
  ]);
});

test("the sizes wait for an opening view of a terminal to start, and no longer than it takes to measure", async () => {
  const panes = new TerminalPanes(60_000);
  const view = panes.opening("t1");
  const other = panes.opening("t4");
  const sizes = panes.sizesOf(state, new Set(["t1"]));
  view.measured({ cols: 80, rows: 24 });
  other.measured({ cols: 40, rows: 24 });
  view.settled();
  expect((await sizes).map((size) => `${size.terminalId} ${size.cols}x${size.rows}`)).toEqual(["t1 80x24", "t2 80x24", "t3 80x24", "t4 40x24"]);

  // A closed view's size no longer holds, and nothing waits for it.
  view.close();
  expect(await panes.sizesOf(state, new Set(["t1"]))).toEqual([{ terminalId: "t4", cols: 40, rows: 24 }]);
});

test("a terminal of a split tab behind another starts no wider than its cell would be", () => {
  const behind: TabState = {
    ...state,
    tabs: [
      terminalTab("a", "tabs", "t1"),
      { ...terminalTab("b", "grid", "t2", "t3"), layout: "split-horizontal", sizes: { columns: [0.7, 0.3], rows: [1] } } as WorkspaceTab,
      terminalTab("c", "grid", "t4", "t5"),
    ],
    layout: { activePaneId: "left", root: { type: "leaf", id: "left", tabIds: ["a", "b", "c"], activeTabId: "a" } },
  };
  const measured: Record<string, GridSize> = { t1: { cols: 100, rows: 40 } };
  expect(paneSizes(behind, (id) => measured[id] ?? null)).toEqual([
    { terminalId: "t1", cols: 100, rows: 40 },
    // The narrower of two columns sharing the pane 70:30, less what a cell takes besides.
    { terminalId: "t2", cols: 26, rows: 38 },
    { terminalId: "t3", cols: 26, rows: 38 },
    // A grid of two: two columns of one row.
    { terminalId: "t4", cols: 46, rows: 38 },
    { terminalId: "t5", cols: 46, rows: 38 },
  ]);
});
