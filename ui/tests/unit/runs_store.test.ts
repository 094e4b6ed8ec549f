import { beforeEach, expect, test, vi } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import type { AgentTask, CreateTaskRequest, FoundryVerification, PageAgentRun, RunEvent, RunOutputChunk, RunRowsPage } from "../../src/runs/api";
import { DocumentStore } from "../../src/document/store.svelte";
import type { RunUpdate } from "../../src/runs/live_rows";
import { RUN_UPDATE_EVENT, RunsStore } from "../../src/runs/store.svelte";
import { toasts } from "../../src/base/toasts.svelte";
import type { EventListener } from "../../src/transport/bridge";
import { CommandFailure } from "../../src/transport/errors";
import { FakeDocument } from "./fake_document.svelte";

const runId = "r";
const chunk = (sequence: number): RunOutputChunk => ({ id: `c${sequence}`, occurredAt: "t", sequence, stream: "stdout", text: `line ${sequence}\n` });
const event = (sequence: number) =>
  ({ id: `e${sequence}`, kind: "assistant-message", runId, sequence, payload: {}, text: `step ${sequence}` }) as unknown as RunEvent;
const range = (from: number, to: number) => Array.from({ length: Math.max(0, to - from + 1) }, (_, i) => from + i);

// The back end is played as the real one behaves: it stores a run's rows,
// answers a page of them as they are stored when the page is asked for (a
// few rows a page, so that paging shows), and hands the answer over when the
// test likes. No window here: the events are those the test hands over,
// through the listener the store registers.
const PAGE_ROWS = 3;
function playedBackEnd() {
  const stored = { output: [] as RunOutputChunk[], events: [] as RunEvent[] };
  const asked: { outputAfter: number; eventsAfter: number }[] = [];
  const answers: (() => void)[] = [];
  const storedRows = () => ({
    outputCount: stored.output.length,
    lastOutputSequence: stored.output.at(-1)?.sequence ?? 0,
    eventCount: stored.events.length,
    lastEventSequence: stored.events.at(-1)?.sequence ?? 0,
  });
  const api = {
    runRows: (id: string, outputAfter: number, eventsAfter: number) => {
      asked.push({ outputAfter, eventsAfter });
      if (id !== runId)
        return Promise.reject(
          new CommandFailure("plugin:document|run_rows", { code: "NOT_FOUND", message: "The requested task or agent run no longer exists." }),
        );
      const output = stored.output.filter((row) => row.sequence > outputAfter);
      const events = stored.events.filter((row) => row.sequence > eventsAfter);
      const page: RunRowsPage = {
        runId,
        output: output.slice(0, PAGE_ROWS),
        events: events.slice(0, PAGE_ROWS),
        more: output.length > PAGE_ROWS || events.length > PAGE_ROWS,
        storedRows: storedRows(),
      };
      return new Promise<RunRowsPage>((resolve) => answers.push(() => resolve(page)));
    },
  };
  const events = { listener: null as null | EventListener, reopen: null as null | (() => void), stopped: 0 };
  const projects = new FakeDocument();
  const runs = new RunsStore({
    document: projects.store,
    api: api as never,
    listen: (listener, listening) => {
      events.listener = listener;
      events.reopen = listening.onReopen;
      listening.onState?.("open");
      return () => void (events.stopped += 1);
    },
  });
  // As the window does from its start.
  runs.listen();
  /** Rows stored before the page began. */
  const had = (output: number[], eventSequences: number[]) => {
    stored.output.push(...output.map(chunk));
    stored.events.push(...eventSequences.map(event));
  };
  /** Stores rows, and announces them (or announces that it left them out). */
  const store = (output: number[], eventSequences: number[], { status = "running", leftOut = false, frame = true } = {}) => {
    stored.output.push(...output.map(chunk));
    stored.events.push(...eventSequences.map(event));
    const update: RunUpdate = {
      runId,
      taskId: "t",
      status: status as RunUpdate["status"],
      needsInput: false,
      output: leftOut ? null : output.map(chunk),
      events: leftOut ? null : eventSequences.map(event),
    };
    events.listener!({ event: RUN_UPDATE_EVENT, payload: update });
    if (frame) runs.flush();
  };
  /** The document in the page's form: the run without its rows. */
  const document = (status = "running", more: Partial<PageAgentRun> = {}): DesktopSnapshot => {
    const run = { id: runId, taskId: "t", status, needsInput: false, output: [], storedRows: storedRows(), ...more };
    return { tasks: [{ id: "t", runs: [run] }], workspaces: [], terminalProfiles: [] } as unknown as DesktopSnapshot;
  };
  const answer = async () => {
    answers.shift()!();
    // The store takes the page and asks for the next one within this turn.
    await new Promise((done) => setTimeout(done, 0));
  };
  const answerAll = async () => {
    while (answers.length) await answer();
  };
  const shown = () => {
    const run = runs.current(runs.run(runId)!);
    return [run.output.map((row) => row.sequence), (run.events ?? []).map((row) => row.sequence)];
  };
  return { stored, asked, answers, projects, runs, events, had, store, document, answer, answerAll, shown };
}

// Frames never come here: each update is applied at once.
vi.stubGlobal("requestAnimationFrame", () => 0);

let backEnd: ReturnType<typeof playedBackEnd>;
beforeEach(() => void (backEnd = playedBackEnd()));

test("a view that shows a run reads its rows in pages, then follows its updates without reading", async () => {
  const { asked, projects, runs, had, store, document, answerAll, shown } = backEnd;
  had(range(1, 7), range(1, 4));
  projects.snapshot = document();
  const release = runs.show(runId);
  await answerAll();
  expect(asked).toEqual([
    { outputAfter: 0, eventsAfter: 0 },
    { outputAfter: 3, eventsAfter: 3 },
    { outputAfter: 6, eventsAfter: 4 },
  ]);
  expect(shown()).toEqual([range(1, 7), range(1, 4)]);

  store([8, 9], [5]);
  store([10], []);
  expect(shown()).toEqual([range(1, 10), range(1, 5)]);
  expect(asked).toHaveLength(3);
  expect(projects.reads).toHaveLength(0);
  release();
});

test("rows an update left out, or a row missing before it, are read after the last rows shown, never with the document", async () => {
  const { asked, projects, runs, had, store, document, answerAll, shown } = backEnd;
  had([1, 2], [1]);
  projects.snapshot = document();
  const release = runs.show(runId);
  await answerAll();
  asked.length = 0;

  store([3, 4], [2], { leftOut: true });
  expect(asked).toEqual([{ outputAfter: 2, eventsAfter: 1 }]);
  await answerAll();
  expect(shown()).toEqual([range(1, 4), [1, 2]]);

  // The update of rows 5 and 6 is lost: 7 waits, unshown, for the read.
  backEnd.had([5, 6], []);
  store([7], [3]);
  expect(shown()).toEqual([range(1, 4), [1, 2, 3]]);
  expect(asked.at(-1)).toEqual({ outputAfter: 4, eventsAfter: 3 });
  await answerAll();
  expect(shown()).toEqual([range(1, 7), [1, 2, 3]]);
  expect(projects.reads).toHaveLength(0);
  release();
});

test("updates that come within a frame join the view together, once; an update of state alone reads nothing", async () => {
  const { asked, projects, runs, had, store, document, answerAll, shown } = backEnd;
  had([1, 2], [1]);
  projects.snapshot = document();
  const release = runs.show(runId);
  await answerAll();
  asked.length = 0;
  const before = runs.current(runs.run(runId)!);

  store([3], [2], { frame: false });
  store([4, 5], [], { frame: false });
  store([], [], { frame: false });
  expect(runs.current(runs.run(runId)!)).toBe(before);
  runs.flush();
  const after = runs.current(runs.run(runId)!);
  expect(after).not.toBe(before);
  expect(shown()).toEqual([range(1, 5), [1, 2]]);
  expect(runs.current(runs.run(runId)!)).toBe(after);
  store([], []);
  expect(runs.current(runs.run(runId)!)).toBe(after);
  expect(asked).toEqual([]);
  release();
});

test("many updates that left their rows out while a read is under way cost one read more, not one each", async () => {
  const { asked, projects, runs, had, store, document, answerAll, shown } = backEnd;
  had([1], []);
  projects.snapshot = document();
  const release = runs.show(runId);
  await answerAll();
  asked.length = 0;

  store([2], [], { leftOut: true });
  for (const sequence of range(3, 12)) store([sequence], [sequence - 2], { leftOut: true });
  expect(asked).toHaveLength(1);
  await answerAll();
  // The read under way found row 2; one more read then pages through the rest, three rows a page.
  expect(asked.map((read) => read.outputAfter)).toEqual([1, 2, 5, 8, 11]);
  expect(shown()).toEqual([range(1, 12), range(1, 10)]);
  release();
});

test("the whole output is read from its first chunk kept, page after page, as the view shows it", async () => {
  const { stored, runs, had, asked, answerAll } = backEnd;
  had(range(1, 7), range(1, 2));
  // The run let its oldest two chunks go.
  stored.output.splice(0, 2);
  stored.output[3] = { ...stored.output[3]!, stream: "stderr" };
  const whole = runs.wholeOutput(runId);
  await vi.waitFor(async () => {
    await answerAll();
    expect(asked.length).toBeGreaterThanOrEqual(2);
  });
  expect(await whole).toEqual({
    text: range(3, 7)
      .map((n) => `${n === 6 ? "[stderr] " : ""}line ${n}\n`)
      .join(""),
    notKept: 2,
  });
  expect(asked.map((read) => read.outputAfter)).toEqual([0, 5]);
  expect(asked.every((read) => read.eventsAfter === Number.MAX_SAFE_INTEGER)).toBe(true);
});

test("a page that answers after newer updates keeps each row once and in order", async () => {
  const { asked, answers, projects, runs, had, store, document, answerAll, shown } = backEnd;
  had([1, 2], [1]);
  projects.snapshot = document();
  const release = runs.show(runId);
  // The page asked for is stored as it is now; rows come meanwhile, then it answers.
  store([3], [2]);
  store([4], []);
  expect(answers).toHaveLength(1);
  await answerAll();
  store([5], [3]);
  expect(shown()).toEqual([range(1, 5), [1, 2, 3]]);
  expect(asked[0]).toEqual({ outputAfter: 0, eventsAfter: 0 });
  release();
});

test("rows of a run not in view are neither kept nor read, and its change of state is the revision's to read", async () => {
  const { asked, projects, runs, store, document } = backEnd;
  projects.snapshot = document();
  store([1], [1]);
  store([2], [2], { status: "completed" });
  expect(projects.reads).toHaveLength(0);
  expect(asked).toHaveLength(0);
  expect(runs.current(runs.run(runId)!).output).toEqual([]);
});

test("a run removed while in view is read no further and no failure is shown, and a destroyed store stops listening", async () => {
  const { asked, projects, runs, events, answers } = backEnd;
  toasts.items = [];
  projects.snapshot = {
    tasks: [
      {
        id: "t",
        runs: [{ id: "gone", status: "running", output: [], storedRows: { eventCount: 0, lastEventSequence: 0, lastOutputSequence: 0, outputCount: 0 } }],
      },
    ],
    workspaces: [],
  } as unknown as DesktopSnapshot;
  const release = runs.show("gone");
  await vi.waitFor(() => expect(asked).toHaveLength(1));
  expect(answers).toHaveLength(0);
  await new Promise((done) => setTimeout(done, 0));
  expect(toasts.items).toEqual([]);
  release();
  runs.destroy();
  expect(events.stopped).toBe(1);
});

test("running the checks answers the run's verification from the snapshot the command answers with", async () => {
  const { document } = backEnd;
  const verification: FoundryVerification = { checks: [], finishedAt: "f", fingerprint: "p", runId, startedAt: "s", status: "passed" };
  const checkedStore = (runChecks: () => Promise<DesktopSnapshot>) => {
    const projects = new FakeDocument();
    projects.snapshot = document("completed");
    return { projects, runs: new RunsStore({ document: projects.store, api: { runChecks } as never, listen: () => () => {} }) };
  };

  const answered = document("completed", { verification });
  const checked = checkedStore(async () => answered);
  expect(await checked.runs.runChecks(runId)).toEqual(verification);
  expect(checked.projects.snapshot).toBe(answered);

  const without = checkedStore(() =>
    Promise.reject(new CommandFailure("phase_seven_run_foundry_verification", { code: "NO_FOUNDRY_CHECKS", message: "No checks." })),
  );
  expect(await without.runs.runChecks(runId)).toBe("none");
});

test("the new-task form closes once its task has started, while the task tab's write is still under way", async () => {
  const workspace = { id: "w", name: "Shop", tabs: [], activeTabId: "", paneLayout: null };
  const before = {
    revision: 1,
    workspaces: [workspace],
    workspace,
    tasks: [],
    runningWorkspaceIds: [],
    terminals: [],
    resources: {},
  } as unknown as DesktopSnapshot;
  const task = { id: "t", workspaceId: "w", prompt: "Count the stock", status: "running", runs: [], createdAt: "2026-01-01T00:00:00Z" } as unknown as AgentTask;
  // The tab write waits as it does on a loaded machine: its answer never comes here.
  const tabWrites: unknown[] = [];
  const document = new DocumentStore({
    api: {
      snapshot: () => Promise.resolve(before),
      updateWorkspaceTabs: (...request: unknown[]) => (tabWrites.push(request), new Promise(() => {})),
    } as never,
    listen: () => () => {},
  });
  await document.load();
  const runs = new RunsStore({
    document,
    api: { createTask: () => Promise.resolve({ ...before, revision: 2, tasks: [task] }) } as never,
    listen: () => () => {},
  });
  runs.compose({ workspaceId: "w" });

  let started: boolean | null = null;
  void runs.create({ workspaceId: "w", prompt: "Count the stock", agents: [] } as unknown as CreateTaskRequest).then((outcome) => (started = outcome));
  await vi.waitFor(() => expect(started).toBe(true));
  expect(runs.composing).toBeNull();
  // The task's tab is shown, and its write was sent.
  expect(document.activeWorkspace?.tabs.map((tab) => tab.type === "result" && tab.reference)).toEqual([{ kind: "task", taskId: "t" }]);
  expect(tabWrites).toHaveLength(1);
});
