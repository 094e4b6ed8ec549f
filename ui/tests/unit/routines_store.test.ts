import { afterEach, expect, test, vi } from "vitest";
import type { ConnectorsSnapshot, RoutineRun } from "../../src/plugins/api";
import { ConnectorsStore } from "../../src/plugins/store.svelte";
import type { DocumentStore } from "../../src/document/store.svelte";
import { RoutinesStore } from "../../src/routines/store.svelte";

// The back end's snapshot answers, handed over when the test likes. The
// workspaces' snapshot is not needed: no plugin sign-in runs here.
function fresh() {
  const snapshots: ((snapshot: ConnectorsSnapshot) => void)[] = [];
  const read = () => new Promise<ConnectorsSnapshot>((resolve) => snapshots.push(resolve));
  const projects = { apply: () => {} } as unknown as DocumentStore;
  const connectors = new ConnectorsStore({ document: projects, api: { snapshot: read } as never });
  const routines = new RoutinesStore({ connectors, api: { runNow: read } as never });
  /** Lets the timers run until the store asks for a snapshot, and answers it. */
  async function answer(snapshot: ConnectorsSnapshot): Promise<void> {
    while (!snapshots.length) await vi.advanceTimersToNextTimerAsync();
    snapshots.shift()!(snapshot);
    await vi.waitFor(() => expect(connectors.snapshot).toBe(snapshot));
  }
  return { connectors, routines, snapshots, answer };
}

function withRun(status: string): ConnectorsSnapshot {
  const run = { id: "run", routineId: "r", status, triggerReason: "manual" } as RoutineRun;
  return { plugins: [], skills: [], bindings: [], selections: [], routines: [], routineRuns: [run], backgroundRunnerEnabled: false };
}

afterEach(() => vi.useRealTimers());

test("a run in flight is read again until the runner gives it its final status", async () => {
  vi.useFakeTimers();
  const { connectors, routines, answer } = fresh();
  connectors.apply(withRun("running"));
  const stop = routines.follow();
  await answer(withRun("needs-review"));
  await answer(withRun("running"));
  await answer(withRun("completed"));
  expect(routines.runsOf("r")[0]!.status).toBe("completed");
  // Nothing left in flight: no further reading.
  expect(vi.getTimerCount()).toBe(0);
  stop();
});

test("a snapshot read before a run started does not replace the run's own answer", async () => {
  const { connectors, routines, snapshots } = fresh();
  connectors.apply(withRun("completed"));
  const load = connectors.load();
  const started = routines.runNow("r");
  const [older, newer] = snapshots.splice(0);
  newer!(withRun("starting"));
  await started;
  older!(withRun("completed"));
  await load;
  expect(routines.runsOf("r")[0]!.status).toBe("starting");
});

test("a Run now that the back end refuses shows the failed run it recorded", async () => {
  const snapshots: ((snapshot: ConnectorsSnapshot) => void)[] = [];
  const projects = { apply: () => {} } as unknown as DocumentStore;
  const connectors = new ConnectorsStore({
    document: projects,
    api: { snapshot: () => new Promise<ConnectorsSnapshot>((resolve) => snapshots.push(resolve)) } as never,
  });
  const refusal = { code: "ROUTINE_AGENT_NOT_LAUNCHED", message: "The routine's agent could not be launched. Codex is not installed." };
  const budgets = { within: (_agents: string[], run: () => Promise<unknown>) => run() };
  const routines = new RoutinesStore({ connectors, budgets: budgets as never, api: { runNow: () => Promise.reject(refusal) } as never });
  const started = routines.runNow("r");
  await vi.waitFor(() => expect(snapshots).toHaveLength(1));
  snapshots.shift()!(withRun("failed"));
  expect(await started).toMatch(/Codex is not installed/);
  expect(routines.runsOf("r").map((run) => run.status)).toEqual(["failed"]);
});
