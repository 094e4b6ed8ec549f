// The GitHub page as the window finds it.

import { pageViews } from "../base/views.svelte";

export function registerGitHubViews(): () => void {
  return pageViews.register({ page: "github", load: () => import("./GitHubPage.svelte") });
}
