// The personal agents' actions in the palette, from any page.

import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";
import type { personalAgents as PersonalAgents } from "./store.svelte";

// The store is fetched when an action runs; once the page has listed the
// agents, the store itself offers a talk with each.
export function registerPersonalAgentActions(): () => void {
  const open = (view: Parameters<typeof PersonalAgents.open>[0]) => async () => {
    navigation.show("personal-agents");
    const { personalAgents } = await import("./store.svelte");
    return personalAgents.open(view);
  };
  return palette.register(() => [
    { id: "agents.new", title: "New personal agent", group: "Personal agents", run: open({ kind: "new-agent" }) },
    { id: "agents.new-group", title: "New agent group", group: "Personal agents", run: open({ kind: "new-group" }) },
    { id: "agents.schedules", title: "Show the agents' schedules", group: "Personal agents", run: open({ kind: "schedules" }) },
  ]);
}
