// The browser's views as the window finds them: the browser tab.

import { tabKinds } from "../base/views.svelte";

export function registerBrowserViews(): () => void {
  return tabKinds.add({ kind: "browser", icon: "browser", load: () => import("./BrowserTab.svelte"), props: (tab) => ({ tab }) });
}
