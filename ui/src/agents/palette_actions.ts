// The agent programs' actions in the palette, from any page.

import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";
import { agents } from "./store.svelte";

export function registerAgentActions(): () => void {
  return palette.register(() => [
    { id: "agents.refresh", title: "Detect the agents again", group: "Agents", run: () => (navigation.show("agents"), agents.refresh()) },
    { id: "agents.diagnose", title: "Run the agent diagnostics", group: "Agents", run: () => (navigation.show("agents"), agents.diagnose()) },
  ]);
}
