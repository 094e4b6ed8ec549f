// The connectors' actions in the palette, from any page.

import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";
import { pluginsApi } from "./api";
import { connectors } from "./store.svelte";
import { CONNECTOR_TABS } from "./tabs";

/** Turns starting at login for routines on or off; the failure's text, or null. */
export function toggleBackgroundRunner(): Promise<string | null> {
  const enabled = !connectors.snapshot?.backgroundRunnerEnabled;
  return connectors.change("The background runner could not be changed", () => pluginsApi.setBackgroundRunner(enabled));
}

export function registerConnectorActions(): () => void {
  return palette.register(() => [
    ...CONNECTOR_TABS.map((entry) => ({
      id: `connectors.${entry.id}`,
      title: `Show ${entry.label}`,
      group: "Connectors",
      run: () => navigation.ask("connectors", `tab:${entry.id}`),
    })),
    {
      id: "connectors.background",
      title: connectors.snapshot?.backgroundRunnerEnabled ? "Stop starting at login for routines" : "Start at login to run routines",
      group: "Connectors",
      run: async () => {
        navigation.show("connectors");
        await toggleBackgroundRunner();
      },
    },
  ]);
}
