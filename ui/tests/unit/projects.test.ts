import { beforeEach, describe, expect, test, vi } from "vitest";
import type { DesktopSnapshot, WorkspaceRuntimeReply, WorkspaceSummary, WorkspaceTab } from "../../src/document/api";
import type { TabState } from "../../src/document/layout";
import { GitStore } from "../../src/git/store.svelte";
import { DocumentStore } from "../../src/document/store.svelte";
import { SnapshotOrder } from "../../src/document/snapshot_order";
import { INITIAL_COMMIT_CHOICE, initialCommitAdvice } from "../../src/projects/initial_commit";
import { GitStart } from "../../src/projects/git_start.svelte";
import { ProjectsStore } from "../../src/projects/store.svelte";

// The back end is played by the test: every answer is computed at a revision
// the test takes from `computed()`, and handed over when the test likes.
function playedBackEnd() {
  const backEnd = {
    revision: 0,
    reads: [] as ((snapshot: DesktopSnapshot) => void)[],
    answers: [] as ((snapshot: DesktopSnapshot) => void)[],
    commits: [] as ((snapshot: DesktopSnapshot) => void)[],
    writes: [] as { answer(revision: number): void; refuse(): void }[],
  };
  const documentApi = {
    snapshot: () => new Promise<DesktopSnapshot>((resolve) => backEnd.reads.push(resolve)),
    // A read after a revision may be answered whole, as a back end that cannot count from it answers.
    snapshotSince: () => new Promise<DesktopSnapshot>((resolve) => backEnd.reads.push(resolve)),
    // A tab write is answered with what it wrote, at the revision the test gives.
    updateWorkspaceTabs: (id: string, tabs: unknown[], activeTabId: string, paneLayout: unknown) =>
      new Promise((resolve, reject) =>
        backEnd.writes.push({
          answer: (revision) =>
            resolve({
              workspaces: [{ id, name: id, tabs, activeTabId, paneLayout }],
              runningWorkspaceIds: [],
              terminals: [],
              resources: {},
              event: null,
              workspace: null,
              revision,
            }),
          refuse: () => reject(new Error("refused")),
        }),
      ),
    activateWorkspace: () => new Promise<DesktopSnapshot>((resolve) => backEnd.answers.push(resolve)),
  };
  const projectsApi = {
    reorderWorkspaces: () => new Promise<DesktopSnapshot>((resolve) => backEnd.answers.push(resolve)),
  };
  // GitHub and the repository are not needed: the git commands are played too.
  // The Git store asks GitHub for a commit identity only when a commit is refused.
  const gitApi = {
    commit: () => new Promise<DesktopSnapshot>((resolve) => backEnd.commits.push(resolve)),
    status: () => Promise.resolve({ isRepository: false }),
    listCheckpoints: () => Promise.resolve([]),
  };
  const desktop = new DocumentStore({ api: documentApi as never });
  // Nor is the desktop's folder dialog.
  const projects = new ProjectsStore({ document: desktop, api: projectsApi as never, shell: {} as never });
  const git = new GitStore({ document: desktop, api: gitApi as never, github: {} as never });
  return { backEnd, desktop, projects, git };
}

let backEnd: ReturnType<typeof playedBackEnd>["backEnd"];
let desktop: DocumentStore;
let projects: ProjectsStore;
let git: GitStore;
// Every test has a back end and stores of its own.
beforeEach(() => void ({ backEnd, desktop, projects, git } = playedBackEnd()));
const computed = () => ++backEnd.revision;
// The tab write the store sent (writes go out one after another).
const sentWrite = async () => {
  await vi.waitFor(() => expect(backEnd.writes.length).toBeGreaterThan(0));
  return backEnd.writes.shift()!;
};

const tab = (id: string) => ({ type: "result", id, name: "Task" }) as unknown as WorkspaceTab;
const workspace = (id: string, tabs: WorkspaceTab[] = []) =>
  ({ id, name: id, projectId: null, tabs, activeTabId: tabs[0]?.id ?? "", paneLayout: undefined }) as unknown as WorkspaceSummary;
const snapshot = (revision: number, workspaces: WorkspaceSummary[], more: Record<string, unknown> = {}) =>
  ({ projects: [], workspaces, runningWorkspaceIds: [], terminals: [], resources: {}, tasks: [], revision, ...more }) as unknown as DesktopSnapshot;
const runtime = (revision: number, workspaces: WorkspaceSummary[]) =>
  ({ workspaces, runningWorkspaceIds: ["w"], terminals: [], resources: {}, event: null, workspace: null, revision }) as unknown as WorkspaceRuntimeReply;
const withTab = (id: string): TabState =>
  ({ tabs: [tab(id)], activeTabId: id, layout: { type: "leaf", id: "p", tabIds: [id], activeTabId: id } }) as unknown as TabState;
const order = () => desktop.workspaces.map((shown) => shown.id).join();
const tabsOf = (id: string) => desktop.workspaces.find((shown) => shown.id === id)!.tabs.map((shown) => shown.id);
const taskIds = () => (desktop.snapshot!.tasks as { id: string }[]).map((task) => task.id);

describe("reading the snapshot beside commands that answer with it", () => {
  test("a read that a command's answer overtook does not bring the older state back", async () => {
    const read = desktop.read();
    const readAt = computed();
    desktop.apply(snapshot(computed(), [workspace("after the command")]));
    backEnd.reads.shift()!(snapshot(readAt, [workspace("read before the command")]));
    await read;
    expect(order()).toBe("after the command");
  });

  test("a read that nothing overtook is shown", async () => {
    const read = desktop.read();
    backEnd.reads.shift()!(snapshot(computed(), [workspace("read")]));
    await read;
    expect(order()).toBe("read");
  });

  test("a read that answers before a command begun earlier does not hide the command's answer", async () => {
    desktop.apply(snapshot(computed(), [workspace("a"), workspace("b")]));
    const moved = projects.moveWorkspace("b", 0);
    const read = desktop.read();
    backEnd.reads.shift()!(snapshot(computed(), [workspace("a"), workspace("b")]));
    await read;
    backEnd.answers.pop()!(snapshot(computed(), [workspace("b"), workspace("a")]));
    await moved;
    expect(order()).toBe("b,a");
  });
});

describe("commands that answer out of order", () => {
  test("an answer older than a shown one keeps the newer state", async () => {
    desktop.apply(snapshot(computed(), [workspace("a"), workspace("b")]));
    const opened = desktop.activate("b");
    const openedAt = computed();
    const moved = projects.moveWorkspace("b", 0);
    backEnd.answers.pop()!(snapshot(computed(), [workspace("b"), workspace("a")]));
    await moved;
    backEnd.answers.pop()!(snapshot(openedAt, [workspace("a"), workspace("b")]));
    await opened;
    expect(order()).toBe("b,a");
  });

  test("an opening's older answer that comes after a task was created keeps the task and its live run", async () => {
    desktop.apply(snapshot(computed(), [workspace("w")]));
    const opened = desktop.activate("w");
    const openedAt = computed();
    const live = { id: "task", workspaceId: "w", runs: [{ id: "run", status: "running" }] };
    await desktop.showAnswer(() => Promise.resolve(snapshot(computed(), [workspace("w")], { tasks: [live] })));
    backEnd.answers.pop()!(snapshot(openedAt, [workspace("w")]));
    await opened;
    expect(taskIds()).toEqual(["task"]);
  });
});

describe("tab writes on their way", () => {
  test("a commit's answer that a tab change overtook keeps the new tab", async () => {
    desktop.apply(snapshot(computed(), [workspace("w")]));
    git.workspaceId = "w";
    const committed = git.commit("message");
    const commitAt = computed();
    const written = desktop.writeTabs("w", withTab("t1"));
    (await sentWrite()).answer(computed());
    await written;
    backEnd.commits.shift()!(snapshot(commitAt, [workspace("w")]));
    await committed;
    expect(tabsOf("w")).toEqual(["t1"]);
  });

  test("an answer computed before the write was stored keeps the tab and takes the rest", async () => {
    desktop.apply(snapshot(computed(), [workspace("w")]));
    let answer: (reply: WorkspaceRuntimeReply) => void = () => {};
    const started = desktop.showRuntimeAnswer(() => new Promise((resolve) => (answer = resolve)));
    const read = desktop.read();
    const startedAt = computed();
    const readAt = computed();
    const written = desktop.writeTabs("w", withTab("t2"));
    answer(runtime(startedAt, [workspace("w")]));
    await started;
    expect(desktop.snapshot!.runningWorkspaceIds).toEqual(["w"]);
    backEnd.reads.shift()!(snapshot(readAt, [workspace("w")], { tasks: [{ id: "new" }] }));
    await read;
    expect(tabsOf("w")).toEqual(["t2"]);
    expect(taskIds()).toEqual(["new"]);
    (await sentWrite()).answer(computed());
    expect(await written).toBe(true);
    expect(tabsOf("w")).toEqual(["t2"]);
  });

  test("a move answered while a tab is being written shows the order and keeps the tab", async () => {
    desktop.apply(snapshot(computed(), [workspace("a"), workspace("b")]));
    const moved = projects.moveWorkspace("b", 0);
    void desktop.writeTabs("a", withTab("t3"));
    backEnd.answers.pop()!(snapshot(computed(), [workspace("b"), workspace("a")]));
    await moved;
    expect(order()).toBe("b,a");
    expect(tabsOf("a")).toEqual(["t3"]);
  });

  test("a refused write shows the stored tabs again, and a later write on its way stays", async () => {
    desktop.apply(snapshot(computed(), [workspace("w", [tab("kept")])]));
    const first = desktop.writeTabs("w", withTab("refused"));
    const second = desktop.writeTabs("w", withTab("later"));
    (await sentWrite()).refuse();
    expect(await first).toBe(false);
    expect(tabsOf("w")).toEqual(["later"]);
    (await sentWrite()).refuse();
    expect(await second).toBe(false);
    expect(tabsOf("w")).toEqual(["kept"]);
  });

  test("an answer that nothing overtook is shown whole", async () => {
    desktop.apply(snapshot(computed(), [workspace("w", [tab("t")])]));
    await desktop.showRuntimeAnswer(() => Promise.resolve(runtime(computed(), [workspace("w")])));
    expect(tabsOf("w")).toEqual([]);
  });
});

test("a tab write's newer answer keeps the workspaces shown while an older snapshot still brings newer tasks", () => {
  const order = new SnapshotOrder();
  order.snapshot(snapshot(1, [workspace("old")], { tasks: [{ id: "old" }] }));
  expect(order.runtime(runtime(3, [workspace("written")]))).toBe(true);
  expect(order.snapshot(snapshot(2, [workspace("older")], { tasks: [{ id: "newer" }] }))).toBe(true);
  const shown = order.shown()!;
  expect(shown.workspaces.map((shown) => shown.id)).toEqual(["written"]);
  expect((shown.tasks as { id: string }[]).map((task) => task.id)).toEqual(["newer"]);
  expect(order.snapshot(snapshot(1, [workspace("oldest")]))).toBe(false);
});

test("the running workspaces are the listed ones with live terminals, not the previews' keys", () => {
  desktop.apply(
    snapshot(computed(), [workspace("w1"), workspace("w2"), workspace("w3")], {
      runningWorkspaceIds: ["team-run-preview:r", "w1", "w3", "workspace-thread-preview:t"],
    }),
  );
  expect(desktop.runningWorkspaces.map((workspace) => workspace.id)).toEqual(["w1", "w3"]);
});

test("only the refusal that a first commit mends says how to make one", () => {
  const advice = initialCommitAdvice("The workspace could not be created: Create at least one commit in the project repository before adding workspaces.");
  expect(advice).toContain('git commit --allow-empty -m "Initial commit"');
  expect(advice).toContain(`“${INITIAL_COMMIT_CHOICE}”`);
  expect(initialCommitAdvice("The selected project no longer exists.")).toBeNull();
});

test("the first commit follows the git choice until the user sets it", () => {
  const git = new GitStart();
  expect([git.initializeGit, git.createInitialCommit]).toEqual([false, false]);
  git.initializeGit = true;
  expect(git.createInitialCommit).toBe(true);
  git.createInitialCommit = false;
  expect(git.createInitialCommit).toBe(false);
  git.initializeGit = false;
  git.initializeGit = true;
  expect(git.createInitialCommit).toBe(false);
  git.createInitialCommit = true;
  git.initializeGit = false;
  expect(git.createInitialCommit).toBe(true);
});
