// The teams' page as the window finds it.

import { pageViews } from "../base/views.svelte";

export function registerTeamViews(): () => void {
  return pageViews.register({ page: "teams", label: "Teams", order: 40, load: () => import("./TeamsPage.svelte") });
}
