import { beforeEach, describe, expect, test, vi } from "vitest";
import type { DesktopSnapshot, DesktopSnapshotChanges, WorkspaceRuntimeReply } from "../../src/document/api";
import { DocumentStore, SNAPSHOT_REVISION_EVENT } from "../../src/document/store.svelte";
import type { EventListener } from "../../src/transport/bridge";

type Member = "projects" | "workspaces" | "terminals" | "tasks" | "runningWorkspaceIds";

// The back end as the real one counts: each change raises the revision and
// marks the members it changes, and each task changed; a read after `since`
// answers the members marked after it (the tasks as those changed after it
// and the list's ids), at the revision its reading began, when the test
// hands it over. Every change is announced.
function countingBackEnd() {
  const state = {
    revision: 1,
    projects: [] as string[],
    terminals: [] as string[],
    tasks: [] as string[],
    titles: {} as Record<string, string>,
    running: true,
  };
  const changedAt: Record<Member, number> = { projects: 1, workspaces: 1, terminals: 1, tasks: 1, runningWorkspaceIds: 1 };
  const taskChangedAt: Record<string, number> = {};
  const reads: { since: number | undefined; answer: () => void }[] = [];
  const pages = new Set<EventListener>();
  let reopen: (() => void) | null = null;
  const whole = (): DesktopSnapshot =>
    ({
      projects: state.projects.map((id) => ({ id, name: id })),
      workspaces: [{ id: "w", name: "w", projectId: null, tabs: [], activeTabId: "", paneLayout: undefined }],
      runningWorkspaceIds: state.running ? ["w"] : [],
      terminals: state.terminals.map((id) => ({ id, name: id })),
      tasks: state.tasks.map((id) => ({ id, prompt: state.titles[id] ?? "" })),
      resources: {},
      revision: state.revision,
    }) as unknown as DesktopSnapshot;
  const changesAfter = (since: number): DesktopSnapshotChanges => {
    const document = whole() as unknown as Record<string, unknown>;
    const answer: Record<string, unknown> = { revision: state.revision, since, resources: {} };
    for (const [member, revision] of Object.entries(changedAt)) {
      if (revision <= since) continue;
      if (member !== "tasks") answer[member] = document[member];
      else {
        answer.changedTasks = (document.tasks as { id: string }[]).filter((task) => (taskChangedAt[task.id] ?? 0) > since);
        answer.taskIds = [...state.tasks];
      }
    }
    return answer as DesktopSnapshotChanges;
  };
  const change = (members: Member[], made: () => void, tasks: string[] = []) => {
    made();
    state.revision += 1;
    for (const member of members) changedAt[member] = state.revision;
    for (const task of tasks) taskChangedAt[task] = state.revision;
    for (const page of pages) page({ event: SNAPSHOT_REVISION_EVENT, payload: { revision: state.revision } });
  };
  const read = <T>(since: number | undefined, answer: () => T) => {
    const computed = answer();
    return new Promise<T>((resolve) => reads.push({ since, answer: () => resolve(computed) }));
  };
  const api = {
    snapshot: () => read(undefined, whole),
    snapshotSince: (since: number) => read(since, () => changesAfter(since)),
  };
  const pause = (): Promise<WorkspaceRuntimeReply> => {
    change(["runningWorkspaceIds"], () => (state.running = false));
    const { workspaces, runningWorkspaceIds, terminals, resources, revision } = whole();
    return Promise.resolve({ workspaces, runningWorkspaceIds, terminals, resources, revision, event: null, workspace: null } as WorkspaceRuntimeReply);
  };
  const page = () =>
    new DocumentStore({
      api: api as never,
      listen: (listener, listening) => {
        pages.add(listener);
        reopen = listening.onReopen;
        return () => pages.delete(listener);
      },
    });
  // The transport calls each listener's hook when its connection opens again.
  const reconnect = () => reopen?.();
  return { state, reads, change, pause, page, whole, reconnect };
}

let backEnd: ReturnType<typeof countingBackEnd>;
beforeEach(() => void (backEnd = countingBackEnd()));

const answerReads = async () => {
  while (backEnd.reads.length) {
    backEnd.reads.shift()!.answer();
    await Promise.resolve();
  }
};

async function loaded(): Promise<DocumentStore> {
  const projects = backEnd.page();
  const load = projects.load();
  await answerReads();
  await load;
  return projects;
}

describe("after a revision the page reads only what changed", () => {
  test("each change is read after the revision shown and merged into the whole document", async () => {
    const projects = await loaded();
    const changes: [Member[], () => void, string[]?][] = [
      [["terminals"], () => backEnd.state.terminals.push("t1")],
      [["projects"], () => backEnd.state.projects.push("p")],
      [["tasks", "terminals"], () => (backEnd.state.tasks.push("task"), backEnd.state.terminals.push("t2")), ["task"]],
    ];
    for (const [members, made, tasks] of changes) {
      const shown = projects.snapshot!;
      backEnd.change(members, made, tasks);
      expect(backEnd.reads.map((read) => read.since)).toEqual([shown.revision]);
      await answerReads();
      await vi.waitFor(() => expect(projects.snapshot).toEqual(backEnd.whole()));
      // The members left out are the very ones shown: nothing that reads them runs again.
      for (const member of ["projects", "workspaces", "terminals", "tasks"] as const)
        if (!members.includes(member)) expect(projects.snapshot![member]).toBe(shown[member]);
    }
  });

  test("one task's change sends that task alone and the list keeps the others as shown", async () => {
    backEnd.state.tasks.push("a", "b", "c");
    const projects = await loaded();
    const shown = projects.snapshot!;
    backEnd.change(["tasks"], () => (backEnd.state.titles.b = "Fix it"), ["b"]);
    await answerReads();
    await vi.waitFor(() => expect(projects.snapshot).toEqual(backEnd.whole()));
    const [a, b, c] = projects.snapshot!.tasks;
    expect(b).toEqual({ id: "b", prompt: "Fix it" });
    expect(a).toBe(shown.tasks[0]);
    expect(c).toBe(shown.tasks[2]);
    // A task removed leaves the list; one added joins it where the list says.
    backEnd.change(["tasks"], () => backEnd.state.tasks.splice(0, 1, "d"), ["a", "d"]);
    await answerReads();
    await vi.waitFor(() => expect(projects.snapshot).toEqual(backEnd.whole()));
  });

  test("a listed task the page does not hold has it read the whole document", async () => {
    backEnd.state.tasks.push("a");
    const projects = await loaded();
    // Back in the list unchanged, as when a newer one is removed: not sent.
    backEnd.change(["tasks"], () => backEnd.state.tasks.push("old"), []);
    expect(backEnd.reads.map((read) => read.since)).toEqual([projects.snapshot!.revision]);
    await answerReads();
    await vi.waitFor(async () => {
      await answerReads();
      expect(projects.snapshot).toEqual(backEnd.whole());
    });
  });

  test("changes read before a newer answer was shown do not take its place", async () => {
    const projects = await loaded();
    // A terminal starts: the changes read after it name the workspace running.
    backEnd.change(["terminals", "runningWorkspaceIds"], () => backEnd.state.terminals.push("t1"));
    const older = backEnd.reads.shift()!;
    // The pause is answered first, at a newer revision: its part stays.
    await projects.showRuntimeAnswer(backEnd.pause);
    older.answer();
    await vi.waitFor(() => expect(projects.snapshot!.terminals.map((terminal) => terminal.id)).toEqual(["t1"]));
    expect(projects.snapshot!.runningWorkspaceIds).toEqual([]);
    await vi.waitFor(async () => {
      await answerReads();
      expect(projects.snapshot).toEqual(backEnd.whole());
    });
  });

  test("a connection that opens again reads the whole document", async () => {
    const projects = await loaded();
    backEnd.change(["terminals"], () => backEnd.state.terminals.push("t1"));
    await answerReads();
    await vi.waitFor(() => expect(projects.snapshot).toEqual(backEnd.whole()));
    backEnd.reconnect();
    expect(backEnd.reads.map((read) => read.since)).toEqual([undefined]);
    await answerReads();
    await vi.waitFor(() => expect(projects.snapshot).toEqual(backEnd.whole()));
  });
});
