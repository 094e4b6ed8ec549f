// New tabs as the workspace stores them.

import type { WorkspaceTab } from "../document/api";
import { terminals } from "./store.svelte";
import type { ProfileChoice } from "./user_terminal_settings";
import { newId } from "../document/layout";
import { freshTerminalName } from "./tab_edits";

/** A terminal tab holding one terminal of `profile`, named apart from the terminals of the workspace's `tabs`. */
export function terminalTab(profile: ProfileChoice, tabs: readonly WorkspaceTab[]): WorkspaceTab {
  const entry = terminals.newEntry(profile, freshTerminalName(tabs, profile.name));
  const count = tabs.filter((tab) => tab.type === "terminal").length;
  return {
    type: "terminal",
    id: newId(),
    name: count ? `Terminals ${count + 1}` : "Terminals",
    activeTerminalId: entry.id,
    layout: "grid",
    terminals: [entry],
  };
}
