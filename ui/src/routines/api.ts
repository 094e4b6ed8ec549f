// The routines' commands: save, remove and run now. Each answers with the
// connectors snapshot, which also carries the routines and their runs.

import type { ConnectorsSnapshot } from "../plugins/api";
import { invoke } from "../transport/bridge";

export interface SaveRoutineRequest {
  id?: string;
  name: string;
  prompt: string;
  workspaceId: string;
  agent: string;
  model?: string | null;
  effort?: string | null;
  executionMode: "terminal" | "thread";
  threadFolderId?: string | null;
  scheduleKind: string;
  scheduleValue: string;
  timezone: string;
  permissionMode: string;
  overlapPolicy: string;
  catchupPolicy: string;
  enabled: boolean;
  skillIds: string[];
  pluginIds: string[];
}

const call = <T>(command: string, request: object) => invoke<T>(command, { request });

export const routinesApi = {
  save: (request: SaveRoutineRequest) => call<ConnectorsSnapshot>("phase_twelve_save_routine", request),
  remove: (id: string) => call<ConnectorsSnapshot>("phase_twelve_remove_routine", { id }),
  runNow: (id: string) => call<ConnectorsSnapshot>("phase_twelve_run_routine", { id }),
};
