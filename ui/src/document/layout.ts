// Pure operations on a workspace's tabs and pane tree. Each returns a new
// value; the store writes the result back with the tab update command. The
// rules the back end keeps: UUID node ids, unique in the tree; ratios
// strictly between 0 and 1; at most 24 distinct tabs a leaf, whose active
// tab is one of them (none only when empty); the active pane a leaf.

import type { PaneLayout, PaneLeaf, PaneNode, PaneSplit, WorkspaceSummary, WorkspaceTab } from "./api";

export const MAX_TABS_PER_PANE = 24;

export function newId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = ((bytes[6] ?? 0) & 0x0f) | 0x40;
  bytes[8] = ((bytes[8] ?? 0) & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export interface TabState {
  tabs: WorkspaceTab[];
  activeTabId: string;
  layout: PaneLayout;
}

export function leaves(node: PaneNode): PaneLeaf[] {
  return node.type === "leaf" ? [node] : [...leaves(node.children[0]), ...leaves(node.children[1])];
}

export function findLeaf(layout: PaneLayout, paneId: string): PaneLeaf | undefined {
  return leaves(layout.root).find((leaf) => leaf.id === paneId);
}

export function paneOfTab(layout: PaneLayout, tabId: string): PaneLeaf | undefined {
  return leaves(layout.root).find((leaf) => leaf.tabIds.includes(tabId));
}

/**
 * The workspace's tabs and layout as the interface works on them: a stored
 * layout with tabs the store no longer has dropped, tabs no pane shows put
 * into the active pane, or one pane with every tab when none is stored.
 */
export function tabStateOf(workspace: WorkspaceSummary): TabState {
  const tabIds = new Set(workspace.tabs.map((tab) => tab.id));
  let layout: PaneLayout;
  if (workspace.paneLayout) {
    layout = JSON.parse(JSON.stringify(workspace.paneLayout)) as PaneLayout;
    for (const leaf of leaves(layout.root)) {
      leaf.tabIds = leaf.tabIds.filter((id) => tabIds.has(id));
      if (!leaf.activeTabId || !leaf.tabIds.includes(leaf.activeTabId)) leaf.activeTabId = leaf.tabIds[0] ?? null;
    }
    if (!findLeaf(layout, layout.activePaneId)) layout.activePaneId = leaves(layout.root)[0]!.id;
  } else {
    const id = newId();
    layout = { activePaneId: id, root: { type: "leaf", id, tabIds: [], activeTabId: null } };
  }
  const shown = new Set(leaves(layout.root).flatMap((leaf) => leaf.tabIds));
  const target = findLeaf(layout, layout.activePaneId)!;
  for (const tab of workspace.tabs) {
    if (!shown.has(tab.id) && target.tabIds.length < MAX_TABS_PER_PANE) {
      target.tabIds.push(tab.id);
      target.activeTabId ??= tab.id;
    }
  }
  const activeTabId = tabIds.has(workspace.activeTabId) ? workspace.activeTabId : (target.activeTabId ?? "");
  return { tabs: workspace.tabs, activeTabId, layout };
}

function mapNode(node: PaneNode, visit: (node: PaneNode) => PaneNode | null): PaneNode | null {
  const mapped = visit(node);
  if (mapped !== node || mapped.type === "leaf") return mapped;
  const first = mapNode(mapped.children[0], visit);
  const second = mapNode(mapped.children[1], visit);
  if (!first) return second;
  if (!second) return first;
  return { ...mapped, children: [first, second] };
}

function withActiveTab(state: TabState, layout: PaneLayout): TabState {
  const pane = findLeaf(layout, layout.activePaneId);
  return { ...state, layout, activeTabId: pane?.activeTabId ?? state.activeTabId };
}

/** Splits a pane in two; the new pane takes the active tab when the old one keeps another. */
export function splitPane(state: TabState, paneId: string, direction: PaneSplit["direction"]): TabState {
  const leaf = findLeaf(state.layout, paneId);
  if (!leaf) return state;
  const moved = leaf.tabIds.length > 1 && leaf.activeTabId ? leaf.activeTabId : null;
  const remaining = moved ? leaf.tabIds.filter((id) => id !== moved) : leaf.tabIds;
  const kept: PaneLeaf = { ...leaf, tabIds: remaining, activeTabId: moved ? (remaining[0] ?? null) : leaf.activeTabId };
  const added: PaneLeaf = { type: "leaf", id: newId(), tabIds: moved ? [moved] : [], activeTabId: moved };
  const split: PaneSplit = { type: "split", id: newId(), direction, ratio: 0.5, children: [kept, added] };
  const root = mapNode(state.layout.root, (node) => (node.type === "leaf" && node.id === paneId ? split : node))!;
  return withActiveTab(state, { activePaneId: added.id, root });
}

/** Closes a pane; its tabs join the pane beside it. The last pane stays. */
export function closePane(state: TabState, paneId: string): TabState {
  const all = leaves(state.layout.root);
  const leaf = all.find((candidate) => candidate.id === paneId);
  if (!leaf || all.length === 1) return state;
  let sibling: PaneNode | undefined;
  const root = mapNode(state.layout.root, (node) => {
    if (node.type !== "split") return node;
    const [first, second] = node.children;
    if (first.type === "leaf" && first.id === paneId) return (sibling = second);
    if (second.type === "leaf" && second.id === paneId) return (sibling = first);
    return node;
  })!;
  const heir = leaves(sibling!)[0]!;
  const merged = [...heir.tabIds, ...leaf.tabIds.filter((id) => !heir.tabIds.includes(id))].slice(0, MAX_TABS_PER_PANE);
  const heirId = heir.id;
  const updated = mapNode(root, (node) =>
    node.type === "leaf" && node.id === heirId ? { ...node, tabIds: merged, activeTabId: node.activeTabId ?? merged[0] ?? null } : node,
  )!;
  return withActiveTab(state, { activePaneId: heirId, root: updated });
}

/** Moves a tab into a pane at `index` (the end when omitted) and focuses it there. */
export function moveTab(state: TabState, tabId: string, toPaneId: string, index?: number): TabState {
  const target = findLeaf(state.layout, toPaneId);
  if (!target) return state;
  if (!target.tabIds.includes(tabId) && target.tabIds.length >= MAX_TABS_PER_PANE) return state;
  const root = mapNode(state.layout.root, (node) => {
    if (node.type !== "leaf") return node;
    let tabIds = node.tabIds.filter((id) => id !== tabId);
    if (node.id === toPaneId) {
      const at = Math.max(0, Math.min(index ?? tabIds.length, tabIds.length));
      tabIds = [...tabIds.slice(0, at), tabId, ...tabIds.slice(at)];
      return { ...node, tabIds, activeTabId: tabId };
    }
    const activeTabId = node.activeTabId === tabId ? (tabIds[0] ?? null) : node.activeTabId;
    return { ...node, tabIds, activeTabId };
  })!;
  return withActiveTab(state, { activePaneId: toPaneId, root });
}

/** Focuses a tab in the pane that shows it. */
export function activateTab(state: TabState, tabId: string): TabState {
  const pane = paneOfTab(state.layout, tabId);
  if (!pane) return state;
  // Nothing changes: the same state, so that nothing is written.
  if (pane.activeTabId === tabId && state.layout.activePaneId === pane.id && state.activeTabId === tabId) return state;
  const root = mapNode(state.layout.root, (node) => (node.type === "leaf" && node.id === pane.id ? { ...node, activeTabId: tabId } : node))!;
  return withActiveTab(state, { activePaneId: pane.id, root });
}

/** Focuses a pane. */
export function focusPane(state: TabState, paneId: string): TabState {
  const pane = findLeaf(state.layout, paneId);
  if (!pane || (state.layout.activePaneId === paneId && state.activeTabId === pane.activeTabId)) return state;
  return withActiveTab(state, { ...state.layout, activePaneId: paneId });
}

/** Adds a tab to the active pane (or, when it is full, to a new pane beside it). */
export function addTab(state: TabState, tab: WorkspaceTab): TabState {
  const pane = findLeaf(state.layout, state.layout.activePaneId)!;
  let next: TabState = { ...state, tabs: [...state.tabs, tab] };
  if (pane.tabIds.length >= MAX_TABS_PER_PANE) next = splitPane(next, pane.id, "horizontal");
  return moveTab(next, tab.id, next.layout.activePaneId);
}

/** Closes a tab: it leaves the tab list and its pane. */
export function closeTab(state: TabState, tabId: string): TabState {
  const root = mapNode(state.layout.root, (node) => {
    if (node.type !== "leaf" || !node.tabIds.includes(tabId)) return node;
    const position = node.tabIds.indexOf(tabId);
    const tabIds = node.tabIds.filter((id) => id !== tabId);
    const activeTabId = node.activeTabId === tabId ? (tabIds[Math.min(position, tabIds.length - 1)] ?? null) : node.activeTabId;
    return { ...node, tabIds, activeTabId };
  })!;
  const tabs = state.tabs.filter((tab) => tab.id !== tabId);
  return withActiveTab({ ...state, tabs }, { ...state.layout, root });
}

/** Sets a split's ratio, kept strictly between 0 and 1. */
export function resizeSplit(state: TabState, splitId: string, ratio: number): TabState {
  const bounded = Math.min(0.9, Math.max(0.1, ratio));
  const root = mapNode(state.layout.root, (node) => (node.type === "split" && node.id === splitId ? { ...node, ratio: bounded } : node))!;
  return { ...state, layout: { ...state.layout, root } };
}
