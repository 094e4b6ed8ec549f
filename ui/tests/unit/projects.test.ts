import { describe, expect, test, vi } from "vitest";
import type { DesktopSnapshot, WorkspaceRuntimeReply, WorkspaceSummary, WorkspaceTab } from "../../src/projects/api";
import type { TabState } from "../../src/workspaces/layout";

// The reads go to a snapshot whose answer the test hands over when it likes.
const pending = vi.hoisted(() => [] as ((snapshot: DesktopSnapshot) => void)[]);
const answers = vi.hoisted(() => [] as ((snapshot: DesktopSnapshot) => void)[]);
vi.mock("../../src/projects/api", () => ({
  projectsApi: {
    snapshot: () => new Promise<DesktopSnapshot>((resolve) => pending.push(resolve)),
    // A tab write is answered with what it wrote, once the test's own steps have run.
    updateWorkspaceTabs: (id: string, tabs: unknown[], activeTabId: string, paneLayout: unknown) =>
      Promise.resolve({
        workspaces: [{ id, name: id, tabs, activeTabId, paneLayout }],
        runningWorkspaceIds: [],
        terminals: [],
        resources: {},
        event: null,
        workspace: null,
      }),
    // Commands that change projects or workspaces, answered when the test likes.
    activateWorkspace: () => new Promise<DesktopSnapshot>((resolve) => answers.push(resolve)),
    reorderWorkspaces: () => new Promise<DesktopSnapshot>((resolve) => answers.push(resolve)),
  },
}));
const { projects } = await import("../../src/projects/store.svelte");

const state = (name: string) => ({ projects: [], workspaces: [], name }) as unknown as DesktopSnapshot;

describe("reading the snapshot beside commands that answer with it", () => {
  test("a read that a command's answer overtook does not bring the older state back", async () => {
    const read = projects.read();
    projects.apply(state("after the command"));
    pending.shift()!(state("read before the command"));
    await read;
    expect((projects.snapshot as unknown as { name: string }).name).toBe("after the command");
  });

  test("a read that nothing overtook is shown", async () => {
    const read = projects.read();
    pending.shift()!(state("read"));
    await read;
    expect((projects.snapshot as unknown as { name: string }).name).toBe("read");
  });
});

describe("answers that a tab change overtook", () => {
  const tab = { type: "result", id: "t", name: "Task" } as unknown as WorkspaceTab;
  const workspace = (tabs: WorkspaceTab[]) =>
    ({ id: "w", name: "w", tabs, activeTabId: tabs[0]?.id ?? "", paneLayout: undefined }) as unknown as WorkspaceSummary;
  const runtime = (tabs: WorkspaceTab[]) =>
    ({ workspaces: [workspace(tabs)], runningWorkspaceIds: ["w"], terminals: [], resources: {}, event: null, workspace: null }) as WorkspaceRuntimeReply;

  // A start's answer that the test hands over when it likes.
  const started = () => {
    let answer: (reply: WorkspaceRuntimeReply) => void = () => {};
    const shown = projects.showRuntimeAnswer(() => new Promise((resolve) => (answer = resolve)));
    return { shown, answer: (reply: WorkspaceRuntimeReply) => answer(reply) };
  };

  test("a start's answer read before a tab was opened keeps the tab, and takes the rest", async () => {
    projects.apply({ projects: [], workspaces: [workspace([])] } as unknown as DesktopSnapshot);
    const start = started();
    void projects.writeTabs("w", { tabs: [tab], activeTabId: "t", layout: { type: "leaf", id: "p", tabIds: ["t"], activeTabId: "t" } } as unknown as TabState);
    start.answer(runtime([]));
    await start.shown;
    expect(projects.workspaces[0]!.tabs).toEqual([tab]);
    expect(projects.snapshot!.runningWorkspaceIds).toEqual(["w"]);
  });

  test("an answer that nothing overtook is shown whole", async () => {
    await new Promise((done) => setTimeout(done, 0));
    projects.apply({ projects: [], workspaces: [workspace([tab])] } as unknown as DesktopSnapshot);
    const start = started();
    start.answer(runtime([]));
    await start.shown;
    expect(projects.workspaces[0]!.tabs).toEqual([]);
  });
});

test("a read answered while a tab write is on its way keeps the tab and takes the rest", async () => {
  await new Promise((done) => setTimeout(done, 0));
  const tab = { type: "result", id: "t2", name: "Task" } as unknown as WorkspaceTab;
  const workspace = (tabs: WorkspaceTab[]) =>
    ({ id: "w", name: "w", tabs, activeTabId: tabs[0]?.id ?? "", paneLayout: undefined }) as unknown as WorkspaceSummary;
  projects.apply({ projects: [], workspaces: [workspace([])], tasks: [] } as unknown as DesktopSnapshot);
  void projects.writeTabs("w", { tabs: [tab], activeTabId: "t2", layout: { type: "leaf", id: "p", tabIds: ["t2"], activeTabId: "t2" } } as unknown as TabState);
  // The read starts after the tab was opened here, and the back end answers before it has the write.
  const read = projects.read();
  pending.shift()!({ projects: [], workspaces: [workspace([])], tasks: [{ id: "new" }] } as unknown as DesktopSnapshot);
  await read;
  expect(projects.workspaces[0]!.tabs).toEqual([tab]);
  expect((projects.snapshot as unknown as { tasks: { id: string }[] }).tasks).toEqual([{ id: "new" }]);
});


describe("commands that answer out of order", () => {
  const tab = { type: "result", id: "t3", name: "Task" } as unknown as WorkspaceTab;
  const workspace = (id: string, tabs: WorkspaceTab[] = []) =>
    ({ id, name: id, projectId: null, tabs, activeTabId: tabs[0]?.id ?? "", paneLayout: undefined }) as unknown as WorkspaceSummary;
  const order = () => projects.workspaces.map((shown) => shown.id).join();

  test("an answer older than a shown one keeps the newer order", async () => {
    await new Promise((done) => setTimeout(done, 0));
    projects.apply({ projects: [], workspaces: [workspace("a"), workspace("b")] } as unknown as DesktopSnapshot);
    const opened = projects.activate("b");
    const moved = projects.moveWorkspace("b", 0);
    // The move answers first; the opening, computed before the move, after it.
    answers.pop()!({ projects: [], workspaces: [workspace("b"), workspace("a")] } as unknown as DesktopSnapshot);
    await moved;
    answers.pop()!({ projects: [], workspaces: [workspace("a"), workspace("b")] } as unknown as DesktopSnapshot);
    await opened;
    expect(order()).toBe("b,a");
  });

  test("a move answered while a tab is being written shows the order and keeps the tab", async () => {
    await new Promise((done) => setTimeout(done, 0));
    projects.apply({ projects: [], workspaces: [workspace("a"), workspace("b")] } as unknown as DesktopSnapshot);
    const moved = projects.moveWorkspace("b", 0);
    void projects.writeTabs("a", { tabs: [tab], activeTabId: "t3", layout: { type: "leaf", id: "p", tabIds: ["t3"], activeTabId: "t3" } } as unknown as TabState);
    answers.pop()!({ projects: [], workspaces: [workspace("b"), workspace("a")] } as unknown as DesktopSnapshot);
    await moved;
    expect(order()).toBe("b,a");
    expect(projects.workspaces.find((shown) => shown.id === "a")!.tabs).toEqual([tab]);
  });

  test("a read that answers before a command begun earlier does not hide the command's answer", async () => {
    await new Promise((done) => setTimeout(done, 0));
    projects.apply({ projects: [], workspaces: [workspace("a"), workspace("b")] } as unknown as DesktopSnapshot);
    const moved = projects.moveWorkspace("b", 0);
    const read = projects.read();
    pending.shift()!({ projects: [], workspaces: [workspace("a"), workspace("b")] } as unknown as DesktopSnapshot);
    await read;
    answers.pop()!({ projects: [], workspaces: [workspace("b"), workspace("a")] } as unknown as DesktopSnapshot);
    await moved;
    expect(order()).toBe("b,a");
  });
});

test("the running workspaces are the listed ones with live terminals, not the previews' keys", () => {
  projects.apply({
    projects: [],
    workspaces: [{ id: "w1", name: "one" }, { id: "w2", name: "two" }, { id: "w3", name: "three" }],
    runningWorkspaceIds: ["team-run-preview:r", "w1", "w3", "workspace-thread-preview:t"],
  } as unknown as DesktopSnapshot);
  expect(projects.runningWorkspaces.map((workspace) => workspace.id)).toEqual(["w1", "w3"]);
});
