// The projects' views as the window finds them: the running workspaces and
// the application's resources in the status bar.

import { statusEntries } from "../base/views.svelte";

export function registerProjectViews(): () => void {
  return statusEntries.register({ id: "workspaces", order: 10, load: () => import("./WorkspaceStatus.svelte") });
}
