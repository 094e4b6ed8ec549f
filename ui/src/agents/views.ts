// The agents' page as the window finds it.

import { pageViews } from "../base/views.svelte";

export function registerAgentViews(): () => void {
  return pageViews.register({ page: "agents", label: "Agents", order: 20, load: () => import("./AgentsPage.svelte") });
}
