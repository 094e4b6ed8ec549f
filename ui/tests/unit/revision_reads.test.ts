import { beforeEach, describe, expect, test, vi } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import { DocumentStore, SNAPSHOT_REVISION_EVENT } from "../../src/document/store.svelte";
import { RUN_UPDATE_EVENT, RunsStore } from "../../src/runs/store.svelte";
import { TerminalsStore } from "../../src/terminals/store.svelte";
import { THREAD_UPDATE_EVENT, ThreadsStore } from "../../src/threads/store.svelte";
import type { WorkspaceThread } from "../../src/threads/api";
import type { EventListener } from "../../src/transport/bridge";

// Every change the page shows is read once: the back end raises the
// snapshot's revision with it, and the document's store reads the snapshot for
// that revision; no other store reads it again for the same change. The back
// end is played as the real one behaves: a change is stored, which raises
// the revision, and each event (the revision's, a run's or a thread's) is
// handed to the page in the order the test gives; a read answers the state
// as it was when it began, once the test lets it.
const THREAD = "thread-1";
const TAB = "tab-1";
const RUN = "run-1";

function playedBackEnd() {
  const state = { revision: 1, runStatus: "running", title: "New thread", previewRunning: true };
  const pending: (() => void)[] = [];
  let reads = 0;
  const pages = new Set<EventListener>();
  const document = (): DesktopSnapshot =>
    ({
      projects: [],
      workspaces: [
        {
          id: "w",
          name: "w",
          projectId: null,
          activeTabId: TAB,
          tabs: [{ type: "result", id: TAB, name: state.title, panel: "thread", reference: { kind: "thread", threadId: THREAD } }],
        },
      ],
      runningWorkspaceIds: [],
      terminals: state.previewRunning ? [{ id: "preview", workspaceId: `agent-run-preview:${RUN}`, status: "running", name: "Preview terminal" }] : [],
      terminalProfiles: [],
      resources: {},
      tasks: [{ id: "task", workspaceId: "w", prompt: "Fix", runs: [{ id: RUN, taskId: "task", status: state.runStatus, needsInput: false, output: [] }] }],
      revision: state.revision,
    }) as unknown as DesktopSnapshot;
  const emit = (event: string, payload: unknown) => {
    for (const page of pages) page({ event, payload } as never);
  };
  /** Stores a change: the revision rises with it; its announcement is the test's to hand over. */
  const store = (made: () => void) => {
    made();
    state.revision += 1;
    return () => emit(SNAPSHOT_REVISION_EVENT, { revision: state.revision });
  };
  const listen = (listener: EventListener) => {
    pages.add(listener);
    return () => void pages.delete(listener);
  };
  // A read of the changes after a revision is answered with the whole
  // document, as the back end answers one it cannot count from.
  const snapshot = () => {
    reads += 1;
    const read = document();
    return new Promise<DesktopSnapshot>((resolve) => pending.push(() => resolve(read)));
  };
  const projects = new DocumentStore({
    api: { snapshot, snapshotSince: snapshot } as never,
    listen,
  });
  /** Answers every read, and those that follow, until none is asked for. */
  const settle = async () => {
    for (let idle = 0; idle < 3; idle += 1) {
      await new Promise((done) => setTimeout(done, 0));
      if (pending.length) idle = -1;
      while (pending.length) pending.shift()!();
    }
  };
  return { state, projects, store, emit, listen, settle, reads: () => reads };
}

let backEnd: ReturnType<typeof playedBackEnd>;
beforeEach(async () => {
  backEnd = playedBackEnd();
  const load = backEnd.projects.load();
  await backEnd.settle();
  await load;
});

vi.stubGlobal("requestAnimationFrame", () => 0);

describe("each change the page shows is read once, for its revision", () => {
  test.each([["the revision first"], ["the run's update first"]])("a run's new state, with %s", async (order) => {
    const { projects, store, emit, listen, settle, reads } = backEnd;
    const runs = new RunsStore({ document: projects, listen, api: {} as never });
    runs.listen();
    const before = reads();

    const announce = store(() => (backEnd.state.runStatus = "completed"));
    const update = () => emit(RUN_UPDATE_EVENT, { runId: RUN, taskId: "task", status: "completed", needsInput: false, output: [], events: [] });
    if (order === "the revision first") {
      announce();
      update();
    } else {
      update();
      announce();
    }
    await settle();

    expect(runs.run(RUN)?.status).toBe("completed");
    expect(reads() - before).toBe(1);
    runs.destroy();
  });

  test("a stopped preview leaves the terminals as the revision of its stop shows them", async () => {
    const { projects, store, listen, settle, reads } = backEnd;
    const runs = new RunsStore({
      document: projects,
      listen,
      api: { stopPreview: () => (store(() => (backEnd.state.previewRunning = false))(), Promise.resolve(null)) } as never,
    });
    const before = reads();

    await runs.stopPreview(RUN);
    await settle();

    expect(runs.previewTerminalId(RUN)).toBeNull();
    expect(reads() - before).toBe(1);
  });

  test("opening the background terminals reads nothing: the snapshot holds them as they are", async () => {
    const { projects, settle, reads } = backEnd;
    const terminals = new TerminalsStore({ document: projects, api: {} as never });
    const before = reads();

    terminals.toggleBackground(true);
    await settle();

    expect(terminals.backgroundShown).toBe(true);
    expect(reads() - before).toBe(0);
    terminals.destroy();
  });

  test("a thread's new title reaches its tab through the back end's rename alone", async () => {
    const { projects, store, emit, listen, settle, reads } = backEnd;
    const threads = new ThreadsStore({
      document: projects,
      api: {} as never,
      onEvent: (name, handler) => listen((pushed) => void (pushed.event === name && handler(pushed.payload as never))),
    });
    threads.listen();
    const before = reads();

    // The thread's title and its tabs' names are stored together.
    const announce = store(() => (backEnd.state.title = "Fix the parser"));
    const thread = { id: THREAD, workspaceId: "w", tabId: TAB, title: "Fix the parser", status: "idle", lastEventSequence: 2, archivedAt: null };
    emit(THREAD_UPDATE_EVENT, { thread: thread as unknown as WorkspaceThread, events: [] });
    threads.flush();
    announce();
    await settle();

    expect(projects.workspaces[0]!.tabs[0]!.name).toBe("Fix the parser");
    expect(reads() - before).toBe(1);
    threads.destroy();
  });
});
