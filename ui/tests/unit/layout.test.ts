import { describe, expect, test } from "vitest";
import type { PaneLayout, WorkspaceSummary, WorkspaceTab } from "../../src/document/api";
import { OrderedWrites } from "../../src/base/ordered_writes";
import {
  activateTab,
  addTab,
  closePane,
  closeTab,
  focusPane,
  leaves,
  MAX_TABS_PER_PANE,
  moveTab,
  paneOfTab,
  resizeSplit,
  splitPane,
  tabStateOf,
  type TabState,
} from "../../src/document/layout";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function tab(id: string): WorkspaceTab {
  return { type: "terminal", id, name: id, activeTerminalId: "", layout: "tabs", terminals: [] };
}

function workspace(tabs: WorkspaceTab[], paneLayout?: PaneLayout): WorkspaceSummary {
  return {
    activeTabId: tabs[0]?.id ?? "",
    branch: "main",
    dirtyFiles: 0,
    headCommit: "",
    id: "w",
    isGitRepository: true,
    name: "w",
    path: "/w",
    repositoryPath: "/w",
    tabs,
    ...(paneLayout ? { paneLayout } : {}),
  };
}

// The rules the back end checks on every layout it stores.
function expectValid(state: TabState) {
  const all = leaves(state.layout.root);
  const ids = new Set<string>();
  const visit = (node: PaneLayout["root"]) => {
    expect(node.id).toMatch(UUID);
    expect(ids.has(node.id)).toBe(false);
    ids.add(node.id);
    if (node.type === "split") {
      expect(node.ratio).toBeGreaterThan(0);
      expect(node.ratio).toBeLessThan(1);
      node.children.forEach(visit);
    }
  };
  visit(state.layout.root);
  const tabIds = new Set(state.tabs.map((t) => t.id));
  for (const leaf of all) {
    expect(leaf.tabIds.length).toBeLessThanOrEqual(MAX_TABS_PER_PANE);
    expect(new Set(leaf.tabIds).size).toBe(leaf.tabIds.length);
    leaf.tabIds.forEach((id) => expect(tabIds.has(id)).toBe(true));
    if (leaf.tabIds.length) expect(leaf.tabIds).toContain(leaf.activeTabId);
    else expect(leaf.activeTabId ?? null).toBeNull();
  }
  expect(all.map((leaf) => leaf.id)).toContain(state.layout.activePaneId);
}

describe("pane layout", () => {
  test("a workspace without a stored layout gets one pane with every tab", () => {
    const state = tabStateOf(workspace([tab("a"), tab("b")]));
    expect(leaves(state.layout.root).map((leaf) => leaf.tabIds)).toEqual([["a", "b"]]);
    expectValid(state);
  });

  test("a stored layout drops tabs that are gone and shows tabs no pane holds", () => {
    const stored: PaneLayout = {
      activePaneId: "p",
      root: { type: "leaf", id: "p", tabIds: ["gone", "a"], activeTabId: "gone" },
    };
    const state = tabStateOf(workspace([tab("a"), tab("b")], stored));
    expect(leaves(state.layout.root)[0]).toMatchObject({ tabIds: ["a", "b"], activeTabId: "a" });
  });

  test("split, move, close pane and close tab keep the stored rules", () => {
    let state = tabStateOf(workspace([tab("a"), tab("b"), tab("c")]));
    state = splitPane(state, state.layout.activePaneId, "horizontal");
    expectValid(state);
    const [left, right] = leaves(state.layout.root);
    expect(left!.tabIds).toEqual(["b", "c"]);
    expect(right!.tabIds).toEqual(["a"]);
    expect(state.layout.activePaneId).toBe(right!.id);

    state = moveTab(state, "c", right!.id, 0);
    expectValid(state);
    expect(paneOfTab(state.layout, "c")!.id).toBe(right!.id);
    expect(leaves(state.layout.root)[1]!.tabIds).toEqual(["c", "a"]);
    expect(state.activeTabId).toBe("c");

    state = closeTab(state, "c");
    expectValid(state);
    expect(state.tabs.map((t) => t.id)).toEqual(["a", "b"]);

    state = closePane(state, right!.id);
    expectValid(state);
    expect(leaves(state.layout.root)).toHaveLength(1);
    expect(leaves(state.layout.root)[0]!.tabIds.sort()).toEqual(["a", "b"]);
  });

  test("a pane with one tab splits into the tab's pane and an empty one", () => {
    let state = tabStateOf(workspace([tab("a")]));
    state = splitPane(state, state.layout.activePaneId, "vertical");
    expectValid(state);
    expect(leaves(state.layout.root).map((leaf) => leaf.tabIds)).toEqual([["a"], []]);
  });

  test("the last pane is never closed, and a full pane takes no more tabs", () => {
    const tabs = Array.from({ length: MAX_TABS_PER_PANE }, (_, i) => tab(`t${i}`));
    let state = tabStateOf(workspace(tabs));
    expect(closePane(state, state.layout.activePaneId)).toBe(state);
    state = addTab(state, tab("extra"));
    expectValid(state);
    expect(leaves(state.layout.root)).toHaveLength(2);
    expect(paneOfTab(state.layout, "extra")!.id).toBe(state.layout.activePaneId);
  });

  test("split ratios stay strictly inside the pane", () => {
    let state = tabStateOf(workspace([tab("a"), tab("b")]));
    state = splitPane(state, state.layout.activePaneId, "horizontal");
    const split = state.layout.root;
    for (const ratio of [-1, 0, 1, 2, 0.3]) {
      const resized = resizeSplit(state, split.id, ratio);
      expectValid(resized);
    }
    expect((resizeSplit(state, split.id, 0.3).layout.root as { ratio: number }).ratio).toBe(0.3);
  });

  test("activating the tab in front or focusing the focused pane changes nothing, so nothing is written", () => {
    const one = tabStateOf(workspace([tab("a"), tab("b")]));
    expect(activateTab(one, "a")).toBe(one);
    expect(focusPane(one, one.layout.activePaneId)).toBe(one);
    const other = activateTab(one, "b");
    expect(other).not.toBe(one);
    expect(other.activeTabId).toBe("b");
  });
});

describe("ordered writes", () => {
  test("a later write waits for the earlier one, and only the newest answer is current", async () => {
    const started: string[] = [];
    let answerFirst: (value: string) => void = () => {};
    const writes = new OrderedWrites();
    const first = writes.run(() => {
      started.push("first");
      return new Promise<string>((resolve) => (answerFirst = resolve));
    });
    const second = writes.run(async () => {
      started.push("second");
      return "second";
    });
    await Promise.resolve();
    expect(started).toEqual(["first"]);
    answerFirst("first");
    expect(await first).toEqual({ ok: true, value: "first", current: false });
    expect(await second).toEqual({ ok: true, value: "second", current: true });
    expect(started).toEqual(["first", "second"]);
  });

  test("a refused write does not stop the next one", async () => {
    const writes = new OrderedWrites();
    const refused = writes.run(() => Promise.reject(new Error("refused")));
    const next = writes.run(async () => 2);
    expect(await refused).toMatchObject({ ok: false, current: false });
    expect(await next).toEqual({ ok: true, value: 2, current: true });
    expect(await writes.run(() => Promise.reject(new Error("again")))).toMatchObject({ ok: false, current: true });
  });
});
