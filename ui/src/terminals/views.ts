// The terminals' views as the window finds them: the terminal tab.

import { tabKinds } from "../base/views.svelte";
import type { WorkspaceTab } from "../document/api";
import { terminals } from "./store.svelte";
import { loadXterm } from "./xterm_modules";

export function registerTerminalViews(): () => void {
  return tabKinds.add<WorkspaceTab>({
    kind: "terminal",
    icon: "terminal",
    title: (tab) => terminals.tabTitle(tab),
    load: () => import("./TerminalTab.svelte"),
    props: (tab) => ({ tab }),
    prefetch: loadXterm,
  });
}
