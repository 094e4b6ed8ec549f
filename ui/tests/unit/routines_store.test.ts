import { afterEach, expect, test, vi } from "vitest";
import type { ConnectorsSnapshot, RoutineRun } from "../../src/plugins/api";

// The back end's snapshot answers, handed over when the test likes.
const snapshots = vi.hoisted(() => [] as ((snapshot: ConnectorsSnapshot) => void)[]);
vi.mock("../../src/plugins/api", () => ({
  pluginsApi: { snapshot: () => new Promise<ConnectorsSnapshot>((resolve) => snapshots.push(resolve)) },
}));
vi.mock("../../src/routines/api", () => ({
  routinesApi: { runNow: () => new Promise<ConnectorsSnapshot>((resolve) => snapshots.push(resolve)) },
}));
// The workspaces' snapshot is not needed: no plugin sign-in runs here.
vi.mock("../../src/projects/store.svelte", () => ({ projects: { apply: () => {} } }));
vi.mock("../../src/base/toasts.svelte", () => ({ toasts: { info: () => {}, failure: () => "" } }));
const { connectors } = await import("../../src/plugins/store.svelte");
const { routines } = await import("../../src/routines/store.svelte");

function withRun(status: string): ConnectorsSnapshot {
  const run = { id: "run", routineId: "r", status, triggerReason: "manual" } as RoutineRun;
  return { plugins: [], skills: [], bindings: [], selections: [], routines: [], routineRuns: [run], backgroundRunnerEnabled: false };
}

/** Lets the timers run until the store asks for a snapshot, and answers it. */
async function answer(snapshot: ConnectorsSnapshot): Promise<void> {
  while (!snapshots.length) await vi.advanceTimersToNextTimerAsync();
  snapshots.shift()!(snapshot);
  await vi.waitFor(() => expect(connectors.snapshot).toBe(snapshot));
}

afterEach(() => vi.useRealTimers());

test("a run in flight is read again until the runner gives it its final status", async () => {
  vi.useFakeTimers();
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
