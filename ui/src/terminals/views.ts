// The terminals' views as the window finds them: the terminal tab.

import { tabKinds } from "../base/views.svelte";
import type { WorkspaceTab } from "../document/api";
import { terminals } from "./store.svelte";
import { loadXterm, warmXterm } from "./xterm_modules";

export function registerTerminalViews(): () => void {
  return tabKinds.add<WorkspaceTab>({
    kind: "terminal",
    icon: "terminal",
    title: (tab) => terminals.tabTitle(tab),
    load: () => import("./TerminalTab.svelte"),
    props: (tab) => ({ tab }),
    // The modules, and a terminal opened once out of sight (see warmXterm).
    prefetch: () => loadXterm().then(warmXterm),
  });
}
