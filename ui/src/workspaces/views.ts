// The workspaces' page as the window finds it: the sidebar of projects and
// the workspace in front.

import { pageViews } from "../base/views.svelte";

export function registerWorkspaceViews(): () => void {
  return pageViews.register({ page: "workspaces", label: "Workspaces", order: 10, load: () => import("./WorkspacesPage.svelte") });
}
