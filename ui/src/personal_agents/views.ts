// The personal agents' page as the window finds it.

import { pageViews } from "../base/views.svelte";

export function registerPersonalAgentViews(): () => void {
  return pageViews.register({ page: "personal-agents", load: () => import("./PersonalAgentsPage.svelte") });
}
