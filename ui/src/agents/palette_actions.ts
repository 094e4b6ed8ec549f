// The agent programs' actions in the palette, from any page.

import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";

// The store is fetched when an action runs: the first screen does not need it.
const store = () => import("./store.svelte").then((module) => module.agents);

export function registerAgentActions(): () => void {
  return palette.register(() => [
    {
      id: "agents.refresh",
      title: "Detect the agents again",
      group: "Agents",
      run: () => (navigation.show("agents"), store().then((agents) => agents.refresh())),
    },
    {
      id: "agents.diagnose",
      title: "Run the agent diagnostics",
      group: "Agents",
      run: () => (navigation.show("agents"), store().then((agents) => agents.diagnose())),
    },
  ]);
}
