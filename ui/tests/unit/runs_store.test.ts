import { expect, test, vi } from "vitest";
import type { DesktopSnapshot } from "../../src/projects/api";
import type { AgentRun, RunEvent } from "../../src/runs/api";
import type { RunUpdate } from "../../src/runs/live_rows";

// No window here: the events are those the test hands over, through the
// listener the store registers.
const events = vi.hoisted(() => ({ listener: null as null | ((event: string, payload: unknown) => void) }));
vi.mock("../../src/transport/bridge", () => ({
  listenToEvents: (listener: (event: string, payload: unknown) => void, onState?: (state: string) => void) => {
    events.listener = listener;
    onState?.("open");
    return () => {};
  },
}));
vi.mock("../../src/projects/store.svelte", async () => ({ projects: (await import("./fake_projects.svelte")).fakeProjects }));
const { fakeProjects } = await import("./fake_projects.svelte");
const { runs, RUN_UPDATE_EVENT } = await import("../../src/runs/store.svelte");

// Each test follows a run of its own.
let runId = "";
const event = (sequence: number): RunEvent =>
  ({ id: `e${sequence}`, kind: "assistant-message", runId, sequence, payload: {}, text: `step ${sequence}` }) as RunEvent;
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => event(from + i));
function snapshot(events: number, status = "running"): DesktopSnapshot {
  const run = { id: runId, taskId: "t", status, needsInput: false, output: [], events: range(1, events) } as unknown as AgentRun;
  return { tasks: [{ id: "t", runs: [run] }], workspaces: [], terminalProfiles: [] } as unknown as DesktopSnapshot;
}
const update = (from: number, to: number, status = "running"): RunUpdate => ({
  runId,
  taskId: "t",
  status: status as RunUpdate["status"],
  needsInput: false,
  output: [],
  events: range(from, to),
});
// Frames never come here: each update is applied at once.
vi.stubGlobal("requestAnimationFrame", () => 0);
const send = (payload: RunUpdate) => {
  events.listener!(RUN_UPDATE_EVENT, payload);
  runs.flush();
};
const shown = () => (runs.current(runs.run(runId)!).events ?? []).map((e) => e.sequence);
const settle = () => new Promise((done) => setTimeout(done, 0));

test("the run in view takes its announced rows in order and reads the snapshot only at a gap or a change of state", async () => {
  runId = expect.getState().currentTestName!;
  fakeProjects.snapshot = snapshot(2);
  const release = runs.show(runId);

  send(update(3, 4));
  send(update(4, 5));
  expect(shown()).toEqual([1, 2, 3, 4, 5]);
  expect(fakeProjects.reads).toHaveLength(0);

  // Rows 6 and 7 were lost: the snapshot is read, and what comes meanwhile
  // follows the rows it brings.
  send(update(8, 8));
  expect(fakeProjects.reads).toHaveLength(1);
  send(update(9, 9));
  fakeProjects.reads.shift()!(snapshot(8));
  await settle();
  expect(shown()).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
  expect(fakeProjects.reads).toHaveLength(0);

  // The run ended: read once, however many updates say so.
  send({ ...update(10, 10, "completed") });
  send({ ...update(10, 10, "completed"), output: [], events: [] });
  expect(fakeProjects.reads).toHaveLength(1);
  fakeProjects.reads.shift()!(snapshot(10, "completed"));
  await settle();
  expect(fakeProjects.reads).toHaveLength(0);
  expect(shown()).toEqual(range(1, 10).map((e) => e.sequence));
  release();
});

test("rows of a run not in view are not kept", async () => {
  runId = expect.getState().currentTestName!;
  fakeProjects.snapshot = snapshot(2);
  send(update(3, 3));
  expect(shown()).toEqual([1, 2]);
  expect(fakeProjects.reads).toHaveLength(0);
});

test("a run that begins to be shown takes the rows announced since its snapshot; rows left out are read", async () => {
  runId = expect.getState().currentTestName!;
  fakeProjects.snapshot = snapshot(2);
  send(update(3, 4));
  send(update(5, 5));
  const release = runs.show(runId);
  expect(shown()).toEqual([1, 2, 3, 4, 5]);
  expect(fakeProjects.reads).toHaveLength(0);

  // A group the back end could not send: the snapshot has its rows.
  send({ ...update(6, 7), output: null, events: null });
  send(update(8, 8));
  expect(fakeProjects.reads).toHaveLength(1);
  fakeProjects.reads.shift()!(snapshot(7));
  await settle();
  expect(shown()).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  expect(fakeProjects.reads).toHaveLength(0);
  release();
});
