// The phone page as the window finds it.

import { pageViews } from "../base/views.svelte";

export function registerPhoneViews(): () => void {
  return pageViews.register({ page: "phone", label: "Phone", order: 80, load: () => import("./PhonePage.svelte") });
}
