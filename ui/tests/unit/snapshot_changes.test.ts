import { beforeEach, describe, expect, test, vi } from "vitest";
import type { DesktopSnapshot, DesktopSnapshotChanges, WorkspaceRuntimeReply } from "../../src/document/api";
import { DocumentStore, SNAPSHOT_REVISION_EVENT } from "../../src/document/store.svelte";
import type { EventListener } from "../../src/transport/bridge";

type Member = "projects" | "workspaces" | "terminals" | "tasks" | "runningWorkspaceIds";

// The back end as the real one counts: each change raises the revision and
// marks the members it changes; a read after `since` answers the members
// marked after it, at the revision its reading began, when the test hands
// it over. Every change is announced.
function countingBackEnd() {
  const state = { revision: 1, projects: [] as string[], terminals: [] as string[], tasks: [] as string[], running: true };
  const changedAt: Record<Member, number> = { projects: 1, workspaces: 1, terminals: 1, tasks: 1, runningWorkspaceIds: 1 };
  const reads: { since: number | undefined; answer: () => void }[] = [];
  const pages = new Set<EventListener>();
  let reopen: (() => void) | null = null;
  const whole = (): DesktopSnapshot =>
    ({
      projects: state.projects.map((id) => ({ id, name: id })),
      workspaces: [{ id: "w", name: "w", projectId: null, tabs: [], activeTabId: "", paneLayout: undefined }],
      runningWorkspaceIds: state.running ? ["w"] : [],
      terminals: state.terminals.map((id) => ({ id, name: id })),
      tasks: state.tasks.map((id) => ({ id })),
      resources: {},
      revision: state.revision,
    }) as unknown as DesktopSnapshot;
  const changesAfter = (since: number): DesktopSnapshotChanges => {
    const document = whole() as unknown as Record<string, unknown>;
    const answer: Record<string, unknown> = { revision: state.revision, since, resources: {} };
    for (const [member, revision] of Object.entries(changedAt)) if (revision > since) answer[member] = document[member];
    return answer as DesktopSnapshotChanges;
  };
  const change = (members: Member[], made: () => void) => {
    made();
    state.revision += 1;
    for (const member of members) changedAt[member] = state.revision;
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
      shell: {} as never,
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
    const changes: [Member[], () => void][] = [
      [["terminals"], () => backEnd.state.terminals.push("t1")],
      [["projects"], () => backEnd.state.projects.push("p")],
      [["tasks", "terminals"], () => (backEnd.state.tasks.push("task"), backEnd.state.terminals.push("t2"))],
    ];
    for (const [members, made] of changes) {
      const shown = projects.snapshot!;
      backEnd.change(members, made);
      expect(backEnd.reads.map((read) => read.since)).toEqual([shown.revision]);
      await answerReads();
      await vi.waitFor(() => expect(projects.snapshot).toEqual(backEnd.whole()));
      // The members left out are the very ones shown: nothing that reads them runs again.
      for (const member of ["projects", "workspaces", "terminals", "tasks"] as const)
        if (!members.includes(member)) expect(projects.snapshot![member]).toBe(shown[member]);
    }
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
