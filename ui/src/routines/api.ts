// The routines' commands: save, remove and run now. Each answers with the
// connectors snapshot, which also carries the routines and their runs.

import type { ConnectorsSnapshot } from "../plugins/api";
import { call } from "../transport/command";
import type { SaveRoutineRequest } from "../transport/wire.generated";

/** A routine as saved: its stored members but those the back end keeps itself. */
export type { SaveRoutineRequest };

export const routinesApi = {
  save: (request: SaveRoutineRequest) => call<"phase_twelve_save_routine", ConnectorsSnapshot>("phase_twelve_save_routine", request),
  remove: (id: string) => call<"phase_twelve_remove_routine", ConnectorsSnapshot>("phase_twelve_remove_routine", { id }),
  runNow: (id: string) => call<"phase_twelve_run_routine", ConnectorsSnapshot>("phase_twelve_run_routine", { id }),
};
