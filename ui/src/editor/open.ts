// Opening a workspace file in an editor tab: the tab that already shows it
// comes to the front, or a new one is added to the active pane.

import type { WorkspaceTab } from "../document/api";
import { desktopDocument } from "../document/store.svelte";
import { activateTab, addTab, newId } from "../document/layout";
import { editor } from "./store.svelte";

export function editorTab(relativePath: string): WorkspaceTab {
  return { type: "editor", id: newId(), name: relativePath.slice(relativePath.lastIndexOf("/") + 1), relativePath, viewMode: "source" };
}

/** Shows `relativePath` in an editor tab of the workspace, at a line when one is given. */
export async function openFile(workspaceId: string, relativePath: string, line?: number, column?: number): Promise<boolean> {
  const state = desktopDocument.tabStateOf(workspaceId);
  if (!state) return false;
  if (line !== undefined) editor.requestReveal(workspaceId, relativePath, line, column);
  const existing = state.tabs.find((tab) => tab.type === "editor" && tab.relativePath === relativePath);
  const next = existing ? activateTab(state, existing.id) : addTab(state, editorTab(relativePath));
  if (next === state) return true;
  return desktopDocument.writeTabs(workspaceId, next);
}
