// The phone's actions in the palette, from any page: each shows the Phone page and acts.

import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";

// The store is fetched when an action runs: the first screen does not need it.
const store = () => import("./store.svelte").then((module) => module.companion);

export function registerPhoneActions(): () => void {
  const onPhone = (act: () => Promise<unknown>) => () => {
    navigation.show("phone");
    return act().then(() => undefined);
  };
  return palette.register(() => [
    { id: "phone.pair", title: "Pair a phone", group: "Phone", run: onPhone(() => store().then((companion) => companion.beginPairing())) },
    { id: "phone.stop", title: "Stop the phone companion", group: "Phone", run: onPhone(() => store().then((companion) => companion.stop())) },
  ]);
}
