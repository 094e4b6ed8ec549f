// The team runs' views as the window finds them: a team run's tab.

import { tabKinds } from "../base/views.svelte";

export function registerTeamRunViews(): () => void {
  return tabKinds.add({
    kind: "swarm",
    icon: "teams",
    keyed: true,
    load: () => import("./TeamRunView.svelte"),
    props: (tab) => ({ runId: String((tab.reference as { teamRunId?: unknown }).teamRunId) }),
  });
}
