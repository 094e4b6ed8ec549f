// The threads' views as the window finds them: a thread's tab, and "New
// thread" from anywhere in the window.

import { tabKinds, windowParts } from "../base/views.svelte";
import type { WorkspaceTab } from "../document/api";
import { threadOfTab } from "./thread_tabs";

export function registerThreadViews(): () => void {
  const removals = [
    tabKinds.add<WorkspaceTab>({
      kind: "thread",
      icon: "tab",
      keyed: true,
      load: () => import("./ThreadView.svelte"),
      props: (tab) => ({ threadId: threadOfTab(tab) ?? "" }),
    }),
    windowParts.register({ id: "threads", load: () => import("./ThreadShortcuts.svelte") }),
  ];
  return () => removals.forEach((remove) => remove());
}
