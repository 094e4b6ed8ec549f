// The teams' actions in the palette, from any page.

import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";
import { isolatedName } from "../base/visible_text";
import { teams } from "./store.svelte";

export function registerTeamActions(): () => void {
  return palette.register(() => [
    { id: "team.new", title: "New team", group: "Teams", run: () => navigation.ask("teams", "new") },
    { id: "team.refresh-agents", title: "Refresh the agents for teams", group: "Teams", run: () => void teams.refreshAgents() },
    ...teams.teams.map((team) => ({
      id: `team.open.${team.id}`,
      title: `Open team ${isolatedName(team.name)}`,
      group: "Teams",
      run: () => navigation.ask("teams", `open:${team.id}`),
    })),
  ]);
}
