// The runs' views as the window finds them: a task's tab, and the window's
// task commands (Ctrl+N, the palette's tasks, the new-task form).

import { tabKinds, windowParts } from "../base/views.svelte";

export function registerRunViews(): () => void {
  const removals = [
    tabKinds.add({
      kind: "task",
      icon: "agents",
      load: () => import("./TaskView.svelte"),
      props: (tab) => ({ taskId: String((tab.reference as { taskId?: unknown }).taskId) }),
    }),
    // A run's preview terminal, in a tab of its own.
    tabKinds.add({
      kind: "task:terminal",
      icon: "terminal",
      load: () => import("./RunPreviewTab.svelte"),
      props: (tab) => ({ taskId: String((tab.reference as { taskId?: unknown }).taskId) }),
    }),
    windowParts.register({ id: "tasks", load: () => import("./TaskCommands.svelte") }),
  ];
  return () => removals.forEach((remove) => remove());
}
