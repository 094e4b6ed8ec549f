// The connectors' page (plugins, skills, routines) as the window finds it.

import { pageViews } from "../base/views.svelte";

export function registerConnectorViews(): () => void {
  return pageViews.register({ page: "connectors", label: "Connectors", order: 60, load: () => import("./ConnectorsPage.svelte") });
}
