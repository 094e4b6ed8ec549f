// The history's actions in the palette, from any page: the filters, the
// export and the clean-up are the page's own controls, so these show the
// page and bring the control forward.

import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";

// The store is fetched when an action runs: the first screen does not need it.
const store = () => import("./store.svelte").then((module) => module.timeline);

export const HISTORY_FILTERS = [
  { id: "workspace", label: "workspace" },
  { id: "task", label: "task" },
  { id: "run", label: "run" },
  { id: "kind", label: "kind" },
  { id: "text", label: "text" },
] as const;

export function registerHistoryActions(): () => void {
  return palette.register(() => [
    {
      id: "history.reload",
      title: "Reload the history",
      group: "History",
      run: () => (navigation.show("history"), store().then((timeline) => timeline.reload())),
    },
    { id: "history.export", title: "Export the history…", group: "History", run: () => navigation.ask("history", "export") },
    { id: "history.cleanup", title: "Clean up the history…", group: "History", run: () => navigation.ask("history", "cleanup") },
    ...HISTORY_FILTERS.map((filter) => ({
      id: `history.filter.${filter.id}`,
      title: `Filter the history by ${filter.label}`,
      group: "History",
      run: () => navigation.ask("history", `filter:${filter.id}`),
    })),
    {
      id: "history.filter.clear",
      title: "Clear the history's filters",
      group: "History",
      run: async () => {
        navigation.show("history");
        const timeline = await store();
        timeline.filter({ workspaceId: "", taskId: "", runId: "", kind: "", text: "" });
        return timeline.reload();
      },
    },
  ]);
}
