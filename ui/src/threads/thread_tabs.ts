// A tab that shows a thread carries the thread's title as its name; the
// back end keeps the stored tabs named so.

import type { WorkspaceTab } from "../document/api";

/** The thread a result tab of a thread shows; null for any other tab. */
export const threadOfTab = (tab: WorkspaceTab) => (tab.type === "result" && tab.reference.kind === "thread" ? tab.reference.threadId : null);

/** Whether the tab shows the thread. */
export function showsThread(tab: WorkspaceTab, threadId: string): boolean {
  return threadOfTab(tab) === threadId;
}
