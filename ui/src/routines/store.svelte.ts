// The routines and their runs, as the connectors snapshot holds them.

import type { RoutineRun } from "../plugins/api";
import { connectors } from "../plugins/store.svelte";
import { routinesApi, type SaveRoutineRequest } from "./api";

class RoutinesStore {
  routines = $derived(connectors.snapshot?.routines ?? []);
  runs = $derived(connectors.snapshot?.routineRuns ?? []);

  private runsByRoutine = $derived.by(() => {
    const grouped = new Map<string, RoutineRun[]>();
    for (const run of this.runs) {
      const list = grouped.get(run.routineId);
      if (list) list.push(run);
      else grouped.set(run.routineId, [run]);
    }
    return grouped;
  });

  runsOf(routineId: string): RoutineRun[] {
    return this.runsByRoutine.get(routineId) ?? [];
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
