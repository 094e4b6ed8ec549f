// The editor's views as the window finds them: the file tab, and the
// editor's state in the status bar.

import { statusEntries, tabKinds } from "../base/views.svelte";

export function registerEditorViews(): () => void {
  const removals = [
    tabKinds.add({ kind: "editor", icon: "editor", load: () => import("./EditorTab.svelte"), props: (tab) => ({ tab }) }),
    statusEntries.register({ id: "editor", order: 30, afterFirstScreen: true, load: () => import("./EditorStatus.svelte") }),
  ];
  return () => removals.forEach((remove) => remove());
}
