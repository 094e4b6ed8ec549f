// A tab that shows a thread carries the thread's title as its name.

import type { WorkspaceTab } from "../projects/api";
import type { WorkspaceThread } from "./api";

/** Whether the tab shows the thread. */
export function showsThread(tab: WorkspaceTab, threadId: string): boolean {
  return tab.type === "result" && (tab.reference as { threadId?: string } | undefined)?.threadId === threadId;
}

/** The tabs with every tab that shows the thread named after it; null when none needs a new name. */
export function namedAfterThread(tabs: WorkspaceTab[], thread: Pick<WorkspaceThread, "id" | "title">): WorkspaceTab[] | null {
  if (!tabs.some((tab) => showsThread(tab, thread.id) && tab.name !== thread.title)) return null;
  return tabs.map((tab) => (showsThread(tab, thread.id) ? { ...tab, name: thread.title } : tab));
}
