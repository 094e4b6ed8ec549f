// New tabs as the workspace stores them.

import type { TerminalProfileOption, WorkspaceTab } from "../projects/api";
import { newId } from "../projects/layout";

/** A terminal tab holding one terminal of `profile`. */
export function terminalTab(profile: TerminalProfileOption, count: number): WorkspaceTab {
  const terminalId = newId();
  return {
    type: "terminal",
    id: newId(),
    name: count ? `Terminals ${count + 1}` : "Terminals",
    activeTerminalId: terminalId,
    layout: "grid",
    terminals: [
      { id: terminalId, kind: profile.kind, name: `${profile.name} 1`, permissionMode: "standard", profileId: profile.id },
    ],
  };
}
