// The phone page as the window finds it.

import { pageViews } from "../base/views.svelte";

export function registerPhoneViews(): () => void {
  return pageViews.register({ page: "phone", load: () => import("./PhonePage.svelte") });
}
