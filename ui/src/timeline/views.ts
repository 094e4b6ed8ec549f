// The history page as the window finds it.

import { pageViews } from "../base/views.svelte";

export function registerHistoryViews(): () => void {
  return pageViews.register({ page: "history", label: "History", order: 30, load: () => import("./HistoryPage.svelte") });
}
