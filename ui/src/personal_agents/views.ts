// The personal agents' page as the window finds it.

import { pageViews } from "../base/views.svelte";

export function registerPersonalAgentViews(): () => void {
  return pageViews.register({ page: "personal-agents", label: "Personal agents", order: 50, load: () => import("./PersonalAgentsPage.svelte") });
}
