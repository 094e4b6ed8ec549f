import { expect, test, vi } from "vitest";
import type { DesktopSnapshot } from "../../src/projects/api";
import type { AgentRun, RunEvent } from "../../src/runs/api";
import type { RunUpdate } from "../../src/runs/live_rows";
import { RUN_UPDATE_EVENT, RunsStore } from "../../src/runs/store.svelte";
import { FakeProjects } from "./fake_projects.svelte";

// No window here: the events are those the test hands over, through the
// listener the store registers.
function fresh() {
  const events = { listener: null as null | ((event: string, payload: unknown) => void), stopped: 0 };
  const projects = new FakeProjects();
  const runs = new RunsStore({
    projects: projects.store,
    listen: (listener, onState) => {
      events.listener = listener;
      onState?.("open");
      return () => void (events.stopped += 1);
    },
  });
  // As the window does once any view watches the runs.
  runs.listen();
  const send = (payload: RunUpdate) => {
    events.listener!(RUN_UPDATE_EVENT, payload);
    runs.flush();
  };
  const shown = () => (runs.current(runs.run(runId)!).events ?? []).map((e) => e.sequence);
  return { projects, runs, send, shown, events };
}

const runId = "r";
const event = (sequence: number): RunEvent =>
  ({ id: `e${sequence}`, kind: "assistant-message", runId, sequence, payload: {}, text: `step ${sequence}` }) as RunEvent;
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => event(from + i));
function snapshot(events: number, status = "running", needsInput = false): DesktopSnapshot {
  const run = { id: runId, taskId: "t", status, needsInput, output: [], events: range(1, events) } as unknown as AgentRun;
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
const settle = () => new Promise((done) => setTimeout(done, 0));

test("the run in view takes its announced rows in order and reads the snapshot only at a gap or a change of state", async () => {
  const { projects, runs, send, shown } = fresh();
  projects.snapshot = snapshot(2);
  const release = runs.show(runId);

  send(update(3, 4));
  send(update(4, 5));
  expect(shown()).toEqual([1, 2, 3, 4, 5]);
  expect(projects.reads).toHaveLength(0);

  // Rows 6 and 7 were lost: the snapshot is read, and what comes meanwhile
  // follows the rows it brings.
  send(update(8, 8));
  expect(projects.reads).toHaveLength(1);
  send(update(9, 9));
  projects.reads.shift()!(snapshot(8));
  await settle();
  expect(shown()).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
  expect(projects.reads).toHaveLength(0);

  // The run ended: read once, however many updates say so.
  send({ ...update(10, 10, "completed") });
  send({ ...update(10, 10, "completed"), output: [], events: [] });
  expect(projects.reads).toHaveLength(1);
  projects.reads.shift()!(snapshot(10, "completed"));
  await settle();
  expect(projects.reads).toHaveLength(0);
  expect(shown()).toEqual(range(1, 10).map((e) => e.sequence));
  release();
});

test("a state announced while a read is under way is read for again when that read brings an older one", async () => {
  const { projects, runs, send } = fresh();
  const status = () => `${runs.run(runId)!.status} ${runs.run(runId)!.needsInput}`;
  // A finished run takes a reply and ends again at once: the read for its
  // new start began before its end was stored, and what is shown still says
  // "completed" from its first end when that end is announced.
  projects.snapshot = snapshot(2, "completed");
  send(update(3, 3, "running"));
  send(update(4, 4, "completed"));
  expect(projects.reads).toHaveLength(1);
  projects.reads.shift()!(snapshot(3, "running"));
  await settle();
  expect(projects.reads).toHaveLength(1);
  projects.reads.shift()!(snapshot(4, "completed"));
  await settle();
  expect(status()).toBe("completed false");
  expect(projects.reads).toHaveLength(0);

  // Two states announced during one read: the newer is the one checked.
  send(update(5, 5, "running"));
  expect(projects.reads).toHaveLength(1);
  send({ ...update(6, 6), needsInput: true });
  send(update(7, 7, "failed"));
  projects.reads.shift()!(snapshot(6, "running", true));
  await settle();
  expect(projects.reads).toHaveLength(1);
  projects.reads.shift()!(snapshot(7, "failed"));
  await settle();
  expect(status()).toBe("failed false");
  expect(projects.reads).toHaveLength(0);
});

test("rows of a run not in view are not kept", async () => {
  const { projects, send, shown } = fresh();
  projects.snapshot = snapshot(2);
  send(update(3, 3));
  expect(shown()).toEqual([1, 2]);
  expect(projects.reads).toHaveLength(0);
});

test("a run that begins to be shown takes the rows announced since its snapshot; rows left out are read", async () => {
  const { projects, runs, send, shown } = fresh();
  projects.snapshot = snapshot(2);
  send(update(3, 4));
  send(update(5, 5));
  const release = runs.show(runId);
  expect(shown()).toEqual([1, 2, 3, 4, 5]);
  expect(projects.reads).toHaveLength(0);

  // A group the back end could not send: the snapshot has its rows.
  send({ ...update(6, 7), output: null, events: null });
  send(update(8, 8));
  expect(projects.reads).toHaveLength(1);
  projects.reads.shift()!(snapshot(7));
  await settle();
  expect(shown()).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  expect(projects.reads).toHaveLength(0);
  release();
});

test("a destroyed store stops listening", () => {
  const { runs, events } = fresh();
  runs.destroy();
  expect(events.stopped).toBe(1);
});
