// The routines and their runs, as the connectors snapshot holds them. The
// runner moves a run to its final status in the background and announces
// nothing, so a run in flight is followed by reading the snapshot again.

import { Poller } from "../base/poller";
import type { RoutineRun } from "../plugins/api";
import { connectors, type ConnectorsStore } from "../plugins/store.svelte";
import { budgets, type Budgets } from "../preferences/budgets.svelte";
import { routinesApi, type SaveRoutineRequest } from "./api";

/** How often a run in flight is looked at again; the runner passes every 20 seconds. */
const FOLLOW_MS = 4_000;
const IN_FLIGHT = new Set(["starting", "running", "needs-review"]);

/** What a RoutinesStore works with; each defaults to the window's own. */
export interface RoutinesStoreOptions {
  connectors?: ConnectorsStore;
  api?: typeof routinesApi;
  budgets?: Budgets;
}

export class RoutinesStore {
  private readonly connectors: ConnectorsStore;
  private readonly api: typeof routinesApi;
  private readonly budgets: Budgets;

  routines = $derived.by(() => this.connectors.snapshot?.routines ?? []);
  runs = $derived.by(() => this.connectors.snapshot?.routineRuns ?? []);

  private runsByRoutine = $derived.by(() => {
    const grouped = new Map<string, RoutineRun[]>();
    for (const run of this.runs) {
      const list = grouped.get(run.routineId);
      if (list) list.push(run);
      else grouped.set(run.routineId, [run]);
    }
    return grouped;
  });

  /** Whether a run has yet to reach its final status. */
  inFlight = $derived(this.runs.some((run) => IN_FLIGHT.has(run.status)));

  constructor(options: RoutinesStoreOptions = {}) {
    this.connectors = options.connectors ?? connectors;
    this.api = options.api ?? routinesApi;
    this.budgets = options.budgets ?? budgets;
  }

  /**
   * While a run is in flight, reads the snapshot again every few seconds
   * until none is. Returns the stop. A screen that shows the runs calls it
   * in an effect, which reads `inFlight` and so starts it again for a new run.
   */
  follow(): () => void {
    if (!this.inFlight) return () => {};
    const poller = new Poller(async () => {
      await this.connectors.load();
      return this.inFlight;
    }, FOLLOW_MS);
    poller.start(false);
    return () => poller.stop();
  }

  runsOf(routineId: string): RoutineRun[] {
    return this.runsByRoutine.get(routineId) ?? [];
  }

  save(request: SaveRoutineRequest): Promise<string | null> {
    return this.connectors.change("The routine could not be saved", () => this.api.save(request));
  }

  remove(id: string): Promise<string | null> {
    return this.connectors.change("The routine could not be removed", () => this.api.remove(id));
  }

  async runNow(id: string): Promise<string | null> {
    const agent = this.routines.find((routine) => routine.id === id)?.agent;
    let asked = false;
    const refused = await this.connectors.change("The routine could not be started", () =>
      this.budgets.within(agent ? [agent] : [], () => ((asked = true), this.api.runNow(id))),
    );
    // A launch the back end refused is kept as the routine's failed run, with its cause.
    if (refused && asked) await this.connectors.load();
    return refused;
  }
}

export const routines = new RoutinesStore();
