// The one status a terminal shows, whichever view asks: the newest output
// read's once a view reads the terminal, the snapshot's before that.
import { afterEach, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import { TerminalsStore } from "../../src/terminals/store.svelte";
import type { TerminalSnapshot } from "../../src/terminals/api";
import { FakeProjects } from "./fake_projects.svelte";

const terminal = (status: TerminalSnapshot["status"], exitCode: number | null): TerminalSnapshot => ({
  id: "t",
  kind: "shell",
  name: "shell",
  output: "",
  pid: null,
  status,
  exitCode,
  tabId: "tab",
  workspaceId: "w",
});

let terminals: TerminalsStore | null = null;
afterEach(() => terminals?.destroy());

test("a terminal's status is the live read's, else the snapshot's", () => {
  const projects = new FakeProjects();
  terminals = new TerminalsStore({ projects: projects.store });
  expect(terminals.statusOf("t")).toBeUndefined();
  expect(terminals.hasEnded("t")).toBe(false);

  projects.snapshot = { terminals: [terminal("exited", 2)] } as unknown as DesktopSnapshot;
  expect(terminals.statusOf("t")).toEqual({ status: "exited", exitCode: 2 });
  expect(terminals.hasEnded("t")).toBe(true);

  // A read started it again after the snapshot that listed it as ended.
  terminals.live = { t: { name: null, cols: 80, rows: 24, status: "running", exitCode: null, pid: 7 } };
  expect(terminals.statusOf("t")).toEqual({ status: "running", exitCode: null });
  expect(terminals.hasEnded("t")).toBe(false);

  terminals.live = { t: { name: null, cols: 80, rows: 24, status: "unavailable", exitCode: null, pid: null } };
  expect(terminals.hasEnded("t")).toBe(true);
});
