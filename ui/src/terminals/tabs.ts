// New tabs as the workspace stores them.

import type { WorkspaceTab } from "../projects/api";
import { terminals } from "./store.svelte";
import type { ProfileChoice } from "./user_terminal_settings";
import { newId } from "../projects/layout";

/** A terminal tab holding one terminal of `profile`. */
export function terminalTab(profile: ProfileChoice, count: number): WorkspaceTab {
  const entry = terminals.newEntry(profile, `${profile.name} 1`);
  return {
    type: "terminal",
    id: newId(),
    name: count ? `Terminals ${count + 1}` : "Terminals",
    activeTerminalId: entry.id,
    layout: "grid",
    terminals: [entry],
  };
}
