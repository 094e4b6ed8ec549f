// The team runs' views as the window finds them: a team run's tab.

import { tabKinds } from "../base/views.svelte";
import type { WorkspaceTab } from "../document/api";

/** The team run a result tab of a team run shows; null for any other tab. */
const teamRunOfTab = (tab: WorkspaceTab) => (tab.type === "result" && tab.reference.kind === "swarm" ? tab.reference.teamRunId : null);

export function registerTeamRunViews(): () => void {
  return tabKinds.add<WorkspaceTab>({
    kind: "swarm",
    icon: "teams",
    keyed: true,
    load: () => import("./TeamRunView.svelte"),
    props: (tab) => ({ runId: teamRunOfTab(tab) ?? "" }),
  });
}
