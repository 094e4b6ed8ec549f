// "New thread": a thread belongs to a terminal tab of the workspace (the
// first one, or a new one when there is none) and is shown in a tab of its
// own, named after the thread.

import type { AgentEntry } from "../agents/api";
import { toasts } from "../base/toasts.svelte";
import type { WorkspaceTab } from "../document/api";
import { desktopDocument } from "../document/store.svelte";
import { activateTab, addTab, newId } from "../document/layout";
import { terminals } from "../terminals/store.svelte";
import { terminalTab } from "../terminals/tabs";
import type { WorkspaceThread } from "./api";
import { createThreadRequest, type NewThreadFields } from "./new_thread_form";
import { threads } from "./store.svelte";
import { showsThread } from "./thread_tabs";

export function threadTab(thread: Pick<WorkspaceThread, "id" | "title">): WorkspaceTab {
  return { type: "result", id: newId(), name: thread.title, panel: "thread", reference: { kind: "thread", threadId: thread.id } };
}

async function terminalTabOf(workspaceId: string): Promise<string | null> {
  const state = desktopDocument.tabStateOf(workspaceId);
  if (!state) return null;
  const existing = state.tabs.find((tab) => tab.type === "terminal");
  if (existing) return existing.id;
  const profile = terminals.catalogue.find((candidate) => candidate.availability === "available");
  if (!profile) {
    toasts.failure("The thread could not be created", "A thread needs a terminal tab, and no terminal profile is available.");
    return null;
  }
  const tab = terminalTab(profile, state.tabs);
  return (await desktopDocument.writeTabs(workspaceId, addTab(state, tab))) ? tab.id : null;
}

/** Opens the new-thread form for the workspace. */
export function composeThread(workspaceId: string): void {
  threads.compose({ workspaceId });
}

/** Creates a thread from the form's fields and opens it; the thread, or null on failure. */
export async function newThread(
  workspaceId: string,
  fields: NewThreadFields,
  agent: Pick<AgentEntry, "id" | "capabilities"> | null,
): Promise<WorkspaceThread | null> {
  const tabId = await terminalTabOf(workspaceId);
  if (!tabId) return null;
  const thread = await threads.create(createThreadRequest(fields, agent, workspaceId, tabId));
  if (!thread) return null;
  await openThreadTab(workspaceId, thread);
  return thread;
}

/** Focuses the tab that shows the thread, or opens one. */
export async function openThreadTab(workspaceId: string, thread: Pick<WorkspaceThread, "id" | "title">): Promise<void> {
  const state = desktopDocument.tabStateOf(workspaceId);
  if (!state) return;
  const shown = state.tabs.find((tab) => showsThread(tab, thread.id));
  if (shown) {
    await desktopDocument.writeTabs(workspaceId, activateTab(state, shown.id));
  } else {
    await desktopDocument.writeTabs(workspaceId, addTab(state, threadTab(thread)));
  }
}
