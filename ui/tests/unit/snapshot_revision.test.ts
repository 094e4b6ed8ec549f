import { beforeEach, describe, expect, test, vi } from "vitest";
import type { DesktopSnapshot, WorkspaceRuntimeReply } from "../../src/document/api";
import { DocumentStore, SNAPSHOT_REVISION_EVENT } from "../../src/document/store.svelte";
import { ProjectsStore } from "../../src/projects/store.svelte";
import type { EventListener } from "../../src/transport/bridge";

// The back end is played as the real one behaves: its revision rises with
// each change of state only (never for an answer), and a read's answer
// carries the revision at which its reading began, with the state as it was
// read then; the test hands each answer over when it likes. Every change is
// announced to the pages that listen.
function playedBackEnd() {
  const state = { revision: 1, running: true, projects: [] as string[] };
  const reads: (() => void)[] = [];
  const pages = new Set<EventListener>();
  const document = (): DesktopSnapshot =>
    ({
      projects: state.projects.map((id) => ({ id, name: id })),
      workspaces: [{ id: "w", name: "w", projectId: null, tabs: [], activeTabId: "", paneLayout: undefined }],
      runningWorkspaceIds: state.running ? ["w"] : [],
      terminals: [],
      resources: {},
      tasks: [],
      revision: state.revision,
    }) as unknown as DesktopSnapshot;
  const change = (made: () => void) => {
    made();
    state.revision += 1;
    for (const page of pages) page({ event: SNAPSHOT_REVISION_EVENT, payload: { revision: state.revision } });
  };
  const api = {
    snapshot: () => {
      const read = document();
      return new Promise<DesktopSnapshot>((resolve) => reads.push(() => resolve(read)));
    },
    // Answered whole, as a back end that cannot count from the revision answers.
    snapshotSince: () => api.snapshot(),
    createProject: ({ name }: { name: string }) => {
      change(() => state.projects.push(name));
      return Promise.resolve(document());
    },
  };
  const pause = (): Promise<WorkspaceRuntimeReply> => {
    change(() => (state.running = false));
    const { workspaces, runningWorkspaceIds, terminals, resources, revision } = document();
    return Promise.resolve({ workspaces, runningWorkspaceIds, terminals, resources, revision, event: null, workspace: null } as WorkspaceRuntimeReply);
  };
  const page = () =>
    new DocumentStore({
      api: api as never,
      listen: (listener) => {
        pages.add(listener);
        return () => pages.delete(listener);
      },
    });
  // A page's own project command, sent through its projects' store.
  const createProject = (page: DocumentStore, name: string) => new ProjectsStore({ document: page, api: api as never }).createProject({ name } as never);
  return { state, reads, change, pause, page, createProject };
}

let backEnd: ReturnType<typeof playedBackEnd>;
beforeEach(() => void (backEnd = playedBackEnd()));

const answerReads = async () => {
  while (backEnd.reads.length) {
    backEnd.reads.shift()!();
    await Promise.resolve();
  }
};
const running = (projects: DocumentStore) => projects.snapshot?.runningWorkspaceIds.includes("w");

describe("the revision orders what the page shows", () => {
  test("a pause answered between a read's start and its answer leaves the workspace paused", async () => {
    const projects = backEnd.page();
    const load = projects.load();
    await answerReads();
    await load;
    expect(running(projects)).toBe(true);

    const read = projects.read();
    await projects.showRuntimeAnswer(backEnd.pause);
    expect(running(projects)).toBe(false);
    backEnd.reads.shift()!();
    await read;
    expect(running(projects)).toBe(false);

    // Reads begun after the pause answer at its revision, unchanged: still paused.
    await vi.waitFor(async () => {
      await answerReads();
      expect(backEnd.reads).toEqual([]);
    });
    const again = projects.read();
    backEnd.reads.shift()!();
    await again;
    expect(projects.snapshot!.revision).toBe(backEnd.state.revision);
    expect(running(projects)).toBe(false);
  });

  test("a change announced while a read begun before it is under way is read once more", async () => {
    const projects = backEnd.page();
    const load = projects.load();
    await answerReads();
    await load;

    backEnd.change(() => (backEnd.state.running = false));
    expect(backEnd.reads.length).toBe(1);
    // The change that a read under way may have missed.
    backEnd.change(() => backEnd.state.projects.push("late"));
    backEnd.reads.shift()!();
    await vi.waitFor(() => expect(backEnd.reads.length).toBe(1));
    backEnd.reads.shift()!();
    await vi.waitFor(() => expect(projects.projects.map((project) => project.id)).toEqual(["late"]));
    expect(running(projects)).toBe(false);

    // An announcement of what is shown already reads nothing.
    projects.announce(backEnd.state.revision);
    expect(backEnd.reads).toEqual([]);
  });

  test("a change announced while the page loads is read once the first read has answered", async () => {
    const projects = backEnd.page();
    const load = projects.load();
    backEnd.change(() => backEnd.state.projects.push("during the load"));
    expect(backEnd.reads.length).toBe(1);
    backEnd.reads.shift()!();
    await load;
    await vi.waitFor(() => expect(backEnd.reads.length).toBe(1));
    backEnd.reads.shift()!();
    await vi.waitFor(() => expect(projects.projects.map((project) => project.id)).toEqual(["during the load"]));
  });

  test("a page's own command, announced before its answer, is not read again", async () => {
    const projects = backEnd.page();
    const load = projects.load();
    await answerReads();
    await load;

    await backEnd.createProject(projects, "mine");
    expect(projects.projects.map((project) => project.id)).toEqual(["mine"]);
    expect(backEnd.reads).toEqual([]);
  });

  test("a second page shows a project that another page made", async () => {
    const [first, second] = [backEnd.page(), backEnd.page()];
    const loads = [first.load(), second.load()];
    await answerReads();
    await Promise.all(loads);

    await backEnd.createProject(first, "made elsewhere");
    await answerReads();
    await vi.waitFor(() => expect(second.projects.map((project) => project.id)).toEqual(["made elsewhere"]));
  });
});

test("a read the back end refuses is not asked again in a loop: the next announcement reads again", async () => {
  let reads = 0;
  let listener: EventListener = () => {};
  const page = new DocumentStore({
    api: {
      // Refuses its first fifty reads; an endless loop of reads ends there.
      snapshot: () => (++reads <= 50 ? Promise.reject(new Error("refused")) : Promise.resolve({ revision: 9, workspaces: [], tasks: [] } as never)),
      snapshotSince: () => Promise.reject(new Error("refused")),
    } as never,
    listen: (heard) => ((listener = heard), () => {}),
  });
  page.follow();
  listener({ event: SNAPSHOT_REVISION_EVENT, payload: { revision: 2 } } as never);
  await new Promise((done) => setTimeout(done, 20));
  expect(reads).toBe(1);
  listener({ event: SNAPSHOT_REVISION_EVENT, payload: { revision: 3 } } as never);
  await new Promise((done) => setTimeout(done, 20));
  expect(reads).toBe(2);
});
