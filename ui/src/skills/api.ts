// The skills' commands and the bindings of skills and plugin connections to
// targets. Each answers with the connectors snapshot.

import type { ConnectorsSnapshot } from "../plugins/api";
import { call } from "../transport/command";
import type { SaveBindingsRequest, SaveSkillRequest } from "../transport/wire.generated";

export type { SaveBindingsRequest, SaveSkillRequest };

/** What a skill or plugin connection can be bound to. */
export const TARGET_KINDS = ["task", "agent", "swarm", "thread", "routine", "terminal", "workspace-preset"] as const;
export type TargetKind = (typeof TARGET_KINDS)[number];

/** Each kind as the page names it elsewhere: a "swarm" is a team run, an "agent" one agent's run. */
export const TARGET_KIND_NAMES: Record<TargetKind, string> = {
  task: "task",
  agent: "agent run",
  swarm: "team run",
  thread: "thread",
  routine: "routine",
  terminal: "terminal",
  "workspace-preset": "workspace preset",
};

export const skillsApi = {
  save: (request: SaveSkillRequest) => call<"phase_twelve_save_skill", ConnectorsSnapshot>("phase_twelve_save_skill", request),
  remove: (id: string) => call<"phase_twelve_remove_skill", ConnectorsSnapshot>("phase_twelve_remove_skill", { id }),
  saveBindings: (request: SaveBindingsRequest) => call<"phase_twelve_save_bindings", ConnectorsSnapshot>("phase_twelve_save_bindings", request),
};
