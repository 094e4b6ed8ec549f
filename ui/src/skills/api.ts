// The skills' commands and the bindings of skills and plugin connections to
// targets. Each answers with the connectors snapshot.

import type { ConnectorsSnapshot } from "../plugins/api";
import { invoke } from "../transport/bridge";

export interface SaveSkillRequest {
  id?: string;
  slug: string;
  name: string;
  description: string;
  skillMarkdown: string;
}

/** What a skill or plugin connection can be bound to. */
export const TARGET_KINDS = ["task", "agent", "swarm", "thread", "routine", "terminal", "workspace-preset"] as const;
export type TargetKind = (typeof TARGET_KINDS)[number];

export interface SaveBindingsRequest {
  targetKind: TargetKind;
  targetId: string;
  skillIds: string[];
  pluginIds: string[];
}

const call = <T>(command: string, request: object) => invoke<T>(command, { request });

export const skillsApi = {
  save: (request: SaveSkillRequest) => call<ConnectorsSnapshot>("phase_twelve_save_skill", request),
  remove: (id: string) => call<ConnectorsSnapshot>("phase_twelve_remove_skill", { id }),
  saveBindings: (request: SaveBindingsRequest) => call<ConnectorsSnapshot>("phase_twelve_save_bindings", request),
};
