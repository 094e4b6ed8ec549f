// The edits of a Terminal tab as the terminals store makes them: each sends
// the workspace's complete tab set, and every set it sends keeps the rules the
// back end refuses a set for. The back end is played by the test: it records
// each tab write and answers with what was written.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import type { DesktopSnapshot, PaneLayout, TerminalProfileOption, WorkspaceSummary, WorkspaceTab } from "../../src/document/api";

import { DocumentStore, SNAPSHOT_REVISION_EVENT } from "../../src/document/store.svelte";
import { TerminalPanes } from "../../src/document/terminal_panes";
import type { EventListener } from "../../src/transport/bridge";
import { TerminalsStore } from "../../src/terminals/store.svelte";
import { freshTerminalName, MAX_TAB_TERMINALS, tracksOf, type TerminalWorkspaceTab } from "../../src/terminals/tab_edits";
import type { TerminalKind } from "../../src/transport/wire.generated";

function playedBackEnd() {
  const backEnd = {
    revision: 0,
    sent: [] as { workspaceId: string; tabs: WorkspaceTab[]; activeTabId: string; paneLayout: unknown }[],
    refuse: false,
  };
  const documentApi = {
    updateWorkspaceTabs: (workspaceId: string, tabs: WorkspaceTab[], activeTabId: string, paneLayout: unknown) => {
      backEnd.sent.push({ workspaceId, tabs: structuredClone(tabs), activeTabId, paneLayout: structuredClone(paneLayout) });
      if (backEnd.refuse) return Promise.reject({ code: "INVALID_ARGUMENT", message: "The desktop request is invalid." });
      return Promise.resolve({
        workspaces: [{ id: workspaceId, name: workspaceId, tabs, activeTabId, paneLayout }],
        runningWorkspaceIds: [],
        terminals: [],
        resources: {},
        event: null,
        workspace: null,
        revision: ++backEnd.revision,
      });
    },
  };
  // The terminals' own commands are not played: they reach no back end.
  const projects = new DocumentStore({ api: documentApi as never });
  return { backEnd, projects, terminals: new TerminalsStore({ document: projects }) };
}

let backEnd: ReturnType<typeof playedBackEnd>["backEnd"];
let projects: DocumentStore;
let terminals: TerminalsStore;
// Every test has a back end and stores of its own.
beforeEach(() => void ({ backEnd, projects, terminals } = playedBackEnd()));
afterEach(() => terminals.destroy());

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const WORKSPACE = "w";
const TERMINAL_TAB = "11111111-1111-4111-8111-111111111111";
const BROWSER_TAB = "22222222-2222-4222-8222-222222222222";
const FIRST = "33333333-3333-4333-8333-333333333333";
const PANE = "44444444-4444-4444-8444-444444444444";

const profile = (id: string, kind: TerminalKind, name: string): TerminalProfileOption => ({
  id,
  kind,
  name,
  availability: "available",
  builtIn: true,
  command: id,
  icon: "terminal",
  args: [],
  environment: {},
  executablePath: null,
});
const BASH = profile("bash", "bash", "Bash");
const CLAUDE = profile("claude", "claude", "Claude Code");

const layout: PaneLayout = {
  activePaneId: PANE,
  root: { type: "leaf", id: PANE, tabIds: [TERMINAL_TAB, BROWSER_TAB], activeTabId: TERMINAL_TAB },
} as PaneLayout;
const browserTab = { type: "browser", id: BROWSER_TAB, name: "Browser", url: "about:blank" } as WorkspaceTab;

function show(terminalTab: Partial<TerminalWorkspaceTab> = {}) {
  const tab = {
    type: "terminal",
    id: TERMINAL_TAB,
    name: "Terminals",
    activeTerminalId: FIRST,
    layout: "grid",
    terminals: [{ id: FIRST, kind: "bash", name: "Bash 1", profileId: "bash" }],
    ...terminalTab,
  } as WorkspaceTab;
  const workspace = { id: WORKSPACE, name: "work", tabs: [tab, browserTab], activeTabId: TERMINAL_TAB, paneLayout: layout } as unknown as WorkspaceSummary;
  projects.apply({
    projects: [],
    workspaces: [workspace],
    runningWorkspaceIds: [],
    terminals: [],
    resources: {},
    tasks: [],
    terminalProfiles: [BASH, CLAUDE, profile("gemini", "gemini", "Gemini")],
    preferences: { terminal: { defaultProfileId: "bash" } },
    revision: ++backEnd.revision,
  } as unknown as DesktopSnapshot);
}

/** A Terminal tab, or the test fails. */
function asTerminalTab(tab: WorkspaceTab | undefined): TerminalWorkspaceTab {
  if (tab?.type !== "terminal") throw new Error(`not a Terminal tab: ${JSON.stringify(tab)}`);
  return tab;
}

/** The Terminal tab as the page shows it. */
const shownTerminalTab = () => asTerminalTab(projects.workspaces[0]!.tabs[0]);

/** The checks the back end makes of a Terminal tab and its grid sizes. */
function validTerminalTab(tab: TerminalWorkspaceTab): boolean {
  const entries = tab.terminals;
  const ids = new Set(entries.map((entry) => entry.id));
  if (entries.length > MAX_TAB_TERMINALS || ids.size !== entries.length) return false;
  if (entries.some((entry) => !UUID.test(entry.id) || ["gemini", "aider", "deepseek"].includes(entry.kind))) return false;
  if (entries.length && !ids.has(String(tab.activeTerminalId))) return false;
  if (!["tabs", "split-horizontal", "split-vertical", "grid"].includes(String(tab.layout))) return false;
  const sizes = tab.sizes;
  return !sizes || [...sizes.columns, ...sizes.rows].every((value) => Number.isFinite(value) && value > 0);
}

/** The last write: the complete set, the other tab and the pane layout as they were, the terminal tab valid. */
function lastTerminalTab(): TerminalWorkspaceTab {
  const write = backEnd.sent.at(-1)!;
  expect(write.workspaceId).toBe(WORKSPACE);
  expect(write.tabs.map((tab) => tab.id)).toEqual([TERMINAL_TAB, BROWSER_TAB]);
  expect(write.tabs[1]).toEqual(browserTab);
  expect(write.activeTabId).toBe(TERMINAL_TAB);
  expect(write.paneLayout).toEqual(layout);
  const tab = asTerminalTab(write.tabs[0]);
  expect(validTerminalTab(tab), JSON.stringify(tab)).toBe(true);
  return tab;
}

describe("the profiles a terminal can start from", () => {
  test("are the available ones the back end still starts, and the preferred one is the default", () => {
    show();
    expect(terminals.profiles.map((option) => option.id)).toEqual(["bash", "claude"]);
    expect(terminals.defaultProfile?.id).toBe("bash");
  });
});

describe("editing a Terminal tab sends the complete tab set", () => {
  test("adding terminals names them after their profile, makes each active, and stops at nine", async () => {
    show();
    expect(await terminals.addTerminal(WORKSPACE, TERMINAL_TAB, BASH)).toBe(true);
    let tab = lastTerminalTab();
    const added = tab.terminals[1]!;
    expect(added).toMatchObject({ kind: "bash", name: "Bash 2", nameSource: "automatic", profileId: "bash" });
    expect(added.permissionMode).toBeUndefined();
    expect(tab.activeTerminalId).toBe(added.id);
    // The tab keeps its title: the name of the terminal it was made with.
    expect(terminals.tabTitle(shownTerminalTab())).toBe("Bash 1");

    await terminals.addTerminal(WORKSPACE, TERMINAL_TAB, CLAUDE);
    tab = lastTerminalTab();
    expect(tab.terminals[2]).toMatchObject({ kind: "claude", name: "Claude Code 1", permissionMode: "standard" });

    while (shownTerminalTab().terminals.length < MAX_TAB_TERMINALS) await terminals.addTerminal(WORKSPACE, TERMINAL_TAB, BASH);
    const writes = backEnd.sent.length;
    expect(await terminals.addTerminal(WORKSPACE, TERMINAL_TAB, BASH)).toBe(false);
    expect(backEnd.sent.length).toBe(writes);
    expect(lastTerminalTab().terminals.length).toBe(MAX_TAB_TERMINALS);
  });

  test("removing the active terminal makes its neighbour active; removing the last leaves an empty tab", async () => {
    const second = "55555555-5555-4555-8555-555555555555";
    show({
      activeTerminalId: second,
      terminals: [
        { id: FIRST, kind: "bash", name: "Bash 1" },
        { id: second, kind: "bash", name: "Bash 2" },
      ],
    });
    await terminals.removeTerminal(WORKSPACE, TERMINAL_TAB, second);
    let tab = lastTerminalTab();
    expect(tab.terminals.map((entry) => entry.id)).toEqual([FIRST]);
    expect(tab.activeTerminalId).toBe(FIRST);
    await terminals.removeTerminal(WORKSPACE, TERMINAL_TAB, FIRST);
    tab = lastTerminalTab();
    expect(tab.terminals).toEqual([]);
  });

  test("renaming marks the terminal's name as the user's; a blank name writes nothing", async () => {
    show();
    await terminals.updateTab(WORKSPACE, TERMINAL_TAB, { tabName: "  Servers ", terminalId: FIRST, terminalName: " api " });
    const tab = lastTerminalTab();
    expect(tab.name).toBe("Servers");
    expect(tab.terminals[0]).toMatchObject({ id: FIRST, name: "api", nameSource: "manual" });
    expect(terminals.tabTitle(projects.workspaces[0]!.tabs[0]!)).toBe("Servers");

    const writes = backEnd.sent.length;
    expect(await terminals.renameTerminal(WORKSPACE, TERMINAL_TAB, FIRST, "   ")).toBe(true);
    expect(backEnd.sent.length).toBe(writes);
  });

  test("reconfiguring sets the agent's settings, and a shell drops them", async () => {
    show();
    await terminals.reconfigureTerminal(WORKSPACE, TERMINAL_TAB, FIRST, { profile: CLAUDE, model: " opus ", effort: "", permissionMode: "yolo" });
    let entry = lastTerminalTab().terminals[0];
    expect(entry).toEqual({ id: FIRST, kind: "claude", name: "Bash 1", profileId: "claude", model: "opus", permissionMode: "yolo" });
    await terminals.reconfigureTerminal(WORKSPACE, TERMINAL_TAB, FIRST, { profile: BASH, model: "opus", effort: "high", permissionMode: "yolo" });
    entry = lastTerminalTab().terminals[0];
    expect(entry).toEqual({ id: FIRST, kind: "bash", name: "Bash 1", profileId: "bash" });
  });

  test("a refused write shows the stored tabs again", async () => {
    show();
    backEnd.refuse = true;
    expect(await terminals.addTerminal(WORKSPACE, TERMINAL_TAB, BASH)).toBe(false);
    expect(shownTerminalTab().terminals.length).toBe(1);
  });
});

describe("layouts and sizes", () => {
  const three = [FIRST, "55555555-5555-4555-8555-555555555555", "66666666-6666-4666-8666-666666666666"].map((id, index) => ({
    id,
    kind: "bash" as const,
    name: `Bash ${index + 1}`,
  }));

  test.each([
    { layout: "tabs", columns: 1, rows: 1 },
    { layout: "split-horizontal", columns: 3, rows: 1 },
    { layout: "split-vertical", columns: 1, rows: 3 },
    { layout: "grid", columns: 2, rows: 2 },
  ])("$layout draws three terminals in $columns columns and $rows rows", async ({ layout, columns, rows }) => {
    show({ layout: "tabs", terminals: three, sizes: { columns: [1], rows: [1] } });
    await terminals.setLayout(WORKSPACE, TERMINAL_TAB, layout as "tabs");
    const tab = layout === "tabs" ? shownTerminalTab() : lastTerminalTab();
    expect(tab.layout).toBe(layout);
    const tracks = tracksOf(tab);
    expect([tracks.columns.length, tracks.rows.length]).toEqual([columns, rows]);
  });

  test("a moved divider writes sizes that keep every terminal at least a tenth wide", async () => {
    show({ layout: "split-horizontal", terminals: three });
    await terminals.moveDivider(WORKSPACE, TERMINAL_TAB, "columns", 0, 0.5);
    let sizes = lastTerminalTab().sizes!;
    expect(sizes.rows).toEqual([1]);
    expect(sizes.columns[0]).toBeCloseTo(0.5, 3);
    expect(sizes.columns[1]).toBeCloseTo(1 / 3 + 1 / 3 - 0.5, 3);
    expect(sizes.columns[2]).toBeCloseTo(1 / 3, 3);

    // Dragged past its neighbour, and past the edge: the neighbour keeps its tenth.
    for (const position of [0.99, -5, Number.NaN]) {
      await terminals.moveDivider(WORKSPACE, TERMINAL_TAB, "columns", 1, position);
      sizes = lastTerminalTab().sizes!;
      expect(Math.min(...sizes.columns)).toBeGreaterThanOrEqual(0.1 - 1e-9);
      expect(sizes.columns.reduce((sum, value) => sum + value, 0)).toBeCloseTo(1, 3);
    }
  });

  test("stored sizes that do not fit the layout are drawn as equal shares and dropped when terminals come or go", async () => {
    show({ layout: "split-horizontal", terminals: three, sizes: { columns: [2, 1], rows: [1] } });
    expect(tracksOf(projects.workspaces[0]!.tabs[0]!).columns).toEqual([1 / 3, 1 / 3, 1 / 3]);
    show({ layout: "split-horizontal", terminals: three, sizes: { columns: [2, 1, 1], rows: [1] } });
    expect(tracksOf(projects.workspaces[0]!.tabs[0]!).columns).toEqual([0.5, 0.25, 0.25]);
    await terminals.removeTerminal(WORKSPACE, TERMINAL_TAB, FIRST);
    expect(lastTerminalTab().sizes).toBeUndefined();
  });
});

describe("a new terminal's name", () => {
  const tabOf = (...names: string[]) =>
    ({ type: "terminal", id: names.join(), terminals: names.map((name) => ({ id: name, kind: "zsh", name })) }) as unknown as WorkspaceTab;
  test.each([
    { case: "the first of the workspace", tabs: [], name: "zsh 1" },
    { case: "after another tab's terminal", tabs: [tabOf("zsh 1"), browserTab], name: "zsh 2" },
    { case: "the first number no tab uses", tabs: [tabOf("zsh 1", "zsh 3"), tabOf("zsh 2"), tabOf("Bash 4")], name: "zsh 4" },
    { case: "a gap left by a closed terminal", tabs: [tabOf("zsh 2")], name: "zsh 1" },
  ])("is $name: $case", ({ tabs, name }) => {
    expect(freshTerminalName(tabs, "zsh")).toBe(name);
  });
});

describe("a workspace the user paused", () => {
  // The back end keeps the pause: its answers and its snapshots list the workspace until a start.
  function playedRuntime(running: boolean) {
    const calls: string[] = [];
    const reply = (isRunning: boolean, paused: boolean) => ({
      workspaces: projects.workspaces,
      runningWorkspaceIds: isRunning ? [WORKSPACE] : [],
      pausedWorkspaceIds: paused ? [WORKSPACE] : [],
      terminals: [],
      resources: {},
      event: null,
      workspace: null,
      revision: ++backEnd.revision,
    });
    const api = {
      startWorkspace: async () => (calls.push("start"), reply(true, false)),
      pauseWorkspace: async () => (calls.push("pause"), reply(false, true)),
    };
    show();
    projects.applyRuntime(reply(running, false) as never);
    return { calls, store: new TerminalsStore({ document: projects, api: api as never }) };
  }

  test("is not started again on its own after the pause, the first one of the page too", async () => {
    const { calls, store } = playedRuntime(true);
    expect(await store.pauseWorkspace(WORKSPACE)).toBe(true);
    // What the Terminal tab does whenever it shows a workspace that does not run.
    store.startOnce(WORKSPACE);
    expect(calls).toEqual(["pause"]);
    expect(store.heldBack(WORKSPACE)).toBe(true);
    // The user starts it.
    expect(await store.startWorkspace(WORKSPACE)).toBe(true);
    expect(calls).toEqual(["pause", "start"]);
    expect(store.heldBack(WORKSPACE)).toBe(false);
    store.destroy();
  });

  test("stays paused in a page that learns it from the back end's snapshot", () => {
    const { calls, store } = playedRuntime(false);
    projects.applyRuntime({ ...projects.snapshot!, pausedWorkspaceIds: [WORKSPACE], event: null, workspace: null, revision: ++backEnd.revision } as never);
    store.startOnce(WORKSPACE);
    expect(calls).toEqual([]);
    store.destroy();
  });
});

describe("a start of a workspace", () => {
  test("shows what is announced while its views measure their panes, and starts its terminals at their measure", async () => {
    show();
    const panes = new TerminalPanes();
    let announce: EventListener = () => {};
    const reads: number[] = [];
    const document = new DocumentStore({
      // Another page wrote the tabs meanwhile: the read answers the whole snapshot at that revision.
      api: { snapshotSince: async (since: number) => (reads.push(since), { ...projects.snapshot!, revision: since + 1 }) } as never,
      listen: (listener) => ((announce = listener), () => {}),
      panes,
    });
    document.follow();
    document.apply(projects.snapshot!);
    const measure = panes.opening(FIRST);
    const sizes: unknown[] = [];
    const reply = () => ({ ...document.snapshot!, runningWorkspaceIds: [WORKSPACE], event: null, workspace: null, revision: backEnd.revision + 1 });
    const store = new TerminalsStore({ document, api: { startWorkspace: async (_: string, sent: unknown) => (sizes.push(sent), reply()) } as never });
    const started = store.startWorkspace(WORKSPACE);
    announce({ event: SNAPSHOT_REVISION_EVENT, payload: { revision: backEnd.revision + 1 } } as never);
    await new Promise((done) => setTimeout(done, 0));
    expect(reads).toEqual([backEnd.revision]);
    expect(sizes).toEqual([]);
    measure.measured({ cols: 100, rows: 30 });
    measure.settled();
    expect(await started).toBe(true);
    expect(sizes).toEqual([[{ terminalId: FIRST, cols: 100, rows: 30 }]]);
    store.destroy();
  });

  test("reads the snapshot once its views are measured, and starts nothing that was started meanwhile", async () => {
    show();
    const panes = new TerminalPanes();
    // The back end started the new workspace's terminals itself, after it announced the workspace.
    let runningNow: string[] = [];
    const document = new DocumentStore({
      api: { snapshotSince: async (since: number) => ({ ...projects.snapshot!, runningWorkspaceIds: runningNow, revision: since + 1 }) } as never,
      panes,
    });
    document.apply(projects.snapshot!);
    const starts: string[] = [];
    const store = new TerminalsStore({
      document,
      api: {
        startWorkspace: async (id: string) => (starts.push(id), { ...document.snapshot!, runningWorkspaceIds: [id], event: null, workspace: null }),
      } as never,
    });
    const measure = panes.opening(FIRST);
    const started = store.startWorkspace(WORKSPACE);
    runningNow = [WORKSPACE];
    measure.measured({ cols: 100, rows: 30 });
    measure.settled();
    expect(await started).toBe(true);
    expect(starts).toEqual([]);
    expect(store.isRunning(WORKSPACE)).toBe(true);
    // Not started by then: started, at the views' measure.
    runningNow = [];
    document.apply({ ...projects.snapshot!, runningWorkspaceIds: [], revision: 100 });
    const again = store.startWorkspace(WORKSPACE);
    measure.measured({ cols: 100, rows: 30 });
    expect(await again).toBe(true);
    expect(starts).toEqual([WORKSPACE]);
    store.destroy();
  });
});
