// A tab that shows a thread carries the thread's title as its name.

import type { WorkspaceTab } from "../projects/api";
import type { WorkspaceThread } from "./api";

/** The thread a result tab of a thread shows; null for any other tab. */
export const threadOfTab = (tab: WorkspaceTab) => (tab.type === "result" && tab.reference.kind === "thread" ? tab.reference.threadId : null);

/** Whether the tab shows the thread. */
export function showsThread(tab: WorkspaceTab, threadId: string): boolean {
  return threadOfTab(tab) === threadId;
}

/** The tabs with every tab that shows the thread named after it; null when none needs a new name. */
export function namedAfterThread(tabs: WorkspaceTab[], thread: Pick<WorkspaceThread, "id" | "title">): WorkspaceTab[] | null {
  if (!tabs.some((tab) => showsThread(tab, thread.id) && tab.name !== thread.title)) return null;
  return tabs.map((tab) => (showsThread(tab, thread.id) ? { ...tab, name: thread.title } : tab));
}
