// The routines' commands: save, remove and run now. Each answers with the
// connectors snapshot, which also carries the routines and their runs.

import type { ConnectorsSnapshot, Routine } from "../plugins/api";
import { invoke } from "../transport/bridge";

/** A routine as saved: its stored members but those the back end keeps itself. */
export type SaveRoutineRequest = Omit<
  Routine,
  "id" | "model" | "effort" | "threadFolderId" | "nextFireAt" | "lastFireAt" | "consecutiveFailures" | "createdAt" | "updatedAt"
> & { id?: string; model?: string | null; effort?: string | null; threadFolderId?: string | null };

const call = <T>(command: string, request: object) => invoke<T>(command, { request });

export const routinesApi = {
  save: (request: SaveRoutineRequest) => call<ConnectorsSnapshot>("phase_twelve_save_routine", request),
  remove: (id: string) => call<ConnectorsSnapshot>("phase_twelve_remove_routine", { id }),
  runNow: (id: string) => call<ConnectorsSnapshot>("phase_twelve_run_routine", { id }),
};
