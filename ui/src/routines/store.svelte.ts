// The routines and their runs, as the connectors snapshot holds them.

import { connectors } from "../plugins/store.svelte";
import { routinesApi, type SaveRoutineRequest } from "./api";

class RoutinesStore {
  routines = $derived(connectors.snapshot?.routines ?? []);
  runs = $derived(connectors.snapshot?.routineRuns ?? []);

  runsOf(routineId: string) {
    return this.runs.filter((run) => run.routineId === routineId);
  }

  save(request: SaveRoutineRequest): Promise<string | null> {
    return connectors.change("The routine could not be saved", () => routinesApi.save(request));
  }

  remove(id: string): Promise<string | null> {
    return connectors.change("The routine could not be removed", () => routinesApi.remove(id));
  }

  runNow(id: string): Promise<string | null> {
    return connectors.change("The routine could not be started", () => routinesApi.runNow(id));
  }
}

export const routines = new RoutinesStore();
