// The history page as the window finds it.

import { pageViews } from "../base/views.svelte";

export function registerHistoryViews(): () => void {
  return pageViews.register({ page: "history", load: () => import("./HistoryPage.svelte") });
}
