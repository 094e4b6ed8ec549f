// The GitHub page as the window finds it.

import { pageViews } from "../base/views.svelte";

export function registerGitHubViews(): () => void {
  return pageViews.register({ page: "github", label: "GitHub", order: 70, load: () => import("./GitHubPage.svelte") });
}
