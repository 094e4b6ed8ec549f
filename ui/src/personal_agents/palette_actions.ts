// The personal agents' actions in the palette, from any page.

import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";
import { personalAgents } from "./store.svelte";

export function registerPersonalAgentActions(): () => void {
  const open = (view: Parameters<typeof personalAgents.open>[0]) => () => {
    navigation.show("personal-agents");
    return personalAgents.open(view);
  };
  return palette.register(() => [
    { id: "agents.new", title: "New personal agent", group: "Personal agents", run: open({ kind: "new-agent" }) },
    { id: "agents.new-group", title: "New agent group", group: "Personal agents", run: open({ kind: "new-group" }) },
    { id: "agents.schedules", title: "Show the agents' schedules", group: "Personal agents", run: open({ kind: "schedules" }) },
    ...personalAgents.agents.map((item) => ({
      id: `agents.open.${item.id}`,
      title: `Talk to ${item.name}`,
      group: "Personal agents",
      run: () => navigation.ask("personal-agents", `agent:${item.id}`),
    })),
  ]);
}
