// The threads' views as the window finds them: a thread's tab, and "New
// thread" from anywhere in the window.

import { tabKinds, windowParts } from "../base/views.svelte";

export function registerThreadViews(): () => void {
  const removals = [
    tabKinds.add({
      kind: "thread",
      icon: "tab",
      keyed: true,
      load: () => import("./ThreadView.svelte"),
      props: (tab) => ({ threadId: String((tab.reference as { threadId?: unknown }).threadId) }),
    }),
    windowParts.register({ id: "threads", load: () => import("./ThreadShortcuts.svelte") }),
  ];
  return () => removals.forEach((remove) => remove());
}
