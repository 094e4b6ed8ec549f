// The runs' views as the window finds them: a task's tab, and the window's
// task commands (Ctrl+N, the palette's tasks, the new-task form).

import { tabKinds, windowParts } from "../base/views.svelte";
import type { WorkspaceTab } from "../document/api";
import { taskOfTab } from "./store.svelte";

export function registerRunViews(): () => void {
  const removals = [
    tabKinds.add<WorkspaceTab>({
      kind: "task",
      icon: "agents",
      load: () => import("./TaskView.svelte"),
      props: (tab) => ({ taskId: taskOfTab(tab) ?? "" }),
    }),
    // A run's preview terminal, in a tab of its own.
    tabKinds.add<WorkspaceTab>({
      kind: "task:terminal",
      icon: "terminal",
      load: () => import("./RunPreviewTab.svelte"),
      props: (tab) => ({ taskId: taskOfTab(tab) ?? "" }),
    }),
    windowParts.register({ id: "tasks", load: () => import("./TaskCommands.svelte") }),
  ];
  return () => removals.forEach((remove) => remove());
}
