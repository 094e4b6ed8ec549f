// "New thread": a thread belongs to a terminal tab of the workspace (the
// first one, or a new one when there is none) and is shown in a tab of its
// own.

import { toasts } from "../base/toasts.svelte";
import type { WorkspaceTab } from "../projects/api";
import { projects } from "../projects/store.svelte";
import { activateTab, addTab, newId } from "../projects/layout";
import { terminalTab } from "../terminals/tabs";
import type { WorkspaceThread } from "./api";
import { threads } from "./store.svelte";

export function threadTab(thread: Pick<WorkspaceThread, "id" | "title">): WorkspaceTab {
  return { type: "result", id: newId(), name: thread.title, panel: "thread", reference: { kind: "thread", threadId: thread.id } };
}

async function terminalTabOf(workspaceId: string): Promise<string | null> {
  const state = projects.tabStateOf(workspaceId);
  if (!state) return null;
  const existing = state.tabs.find((tab) => tab.type === "terminal");
  if (existing) return existing.id;
  const profile = (projects.snapshot?.terminalProfiles ?? []).find((candidate) => candidate.availability === "available");
  if (!profile) {
    toasts.failure("The thread could not be created", "A thread needs a terminal tab, and no terminal profile is available.");
    return null;
  }
  const tab = terminalTab(profile, 0);
  return (await projects.writeTabs(workspaceId, addTab(state, tab))) ? tab.id : null;
}

/** Creates a thread of `agent` in the workspace and opens it; the thread, or null on failure. */
export async function newThread(workspaceId: string, agent = "codex"): Promise<WorkspaceThread | null> {
  const tabId = await terminalTabOf(workspaceId);
  if (!tabId) return null;
  const thread = await threads.create({ agent, workspaceId, tabId });
  if (!thread) return null;
  await openThreadTab(workspaceId, thread);
  return thread;
}

/** Focuses the tab that shows the thread, or opens one. */
export async function openThreadTab(workspaceId: string, thread: Pick<WorkspaceThread, "id" | "title">): Promise<void> {
  const state = projects.tabStateOf(workspaceId);
  if (!state) return;
  const shown = state.tabs.find(
    (tab) => tab.type === "result" && (tab.reference as { threadId?: string } | undefined)?.threadId === thread.id,
  );
  if (shown) {
    await projects.writeTabs(workspaceId, activateTab(state, shown.id));
  } else {
    await projects.writeTabs(workspaceId, addTab(state, threadTab(thread)));
  }
}
