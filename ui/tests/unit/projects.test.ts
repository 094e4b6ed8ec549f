import { describe, expect, test, vi } from "vitest";
import type { DesktopSnapshot, WorkspaceRuntimeReply, WorkspaceSummary, WorkspaceTab } from "../../src/projects/api";
import type { TabState } from "../../src/workspaces/layout";

// The reads go to a snapshot whose answer the test hands over when it likes.
const pending = vi.hoisted(() => [] as ((snapshot: DesktopSnapshot) => void)[]);
vi.mock("../../src/projects/api", () => ({
  projectsApi: {
    snapshot: () => new Promise<DesktopSnapshot>((resolve) => pending.push(resolve)),
    // The tab writes stay on their way while the tests look.
    updateWorkspaceTabs: () => new Promise(() => {}),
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

  test("a start's answer read before a tab was opened keeps the tab, and takes the rest", () => {
    projects.apply({ projects: [], workspaces: [workspace([])] } as unknown as DesktopSnapshot);
    const since = projects.tabMark();
    void projects.writeTabs("w", { tabs: [tab], activeTabId: "t", layout: { type: "leaf", id: "p", tabIds: ["t"], activeTabId: "t" } } as unknown as TabState);
    projects.applyRuntime(runtime([]), since);
    expect(projects.workspaces[0]!.tabs).toEqual([tab]);
    expect(projects.snapshot!.runningWorkspaceIds).toEqual(["w"]);
  });

  test("an answer that nothing overtook is shown whole", () => {
    projects.apply({ projects: [], workspaces: [workspace([tab])] } as unknown as DesktopSnapshot);
    const since = projects.tabMark();
    projects.applyRuntime(runtime([]), since);
    expect(projects.workspaces[0]!.tabs).toEqual([]);
  });
});
