// The one status a terminal shows, whichever view asks: the newest output
// read's once a view reads the terminal, the snapshot's before that.
import { afterEach, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import { TerminalsStore } from "../../src/terminals/store.svelte";
import type { TerminalOutputRead, TerminalSnapshot } from "../../src/terminals/api";
import { FakeDocument } from "./fake_document.svelte";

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

// Output reads answered one at a time, in the order given; a read beyond them waits.
function readsOf(...reads: Partial<TerminalOutputRead>[]) {
  const read = async (): Promise<TerminalOutputRead> =>
    reads.length
      ? ({ data: "", offset: 0, reset: false, name: null, cols: 80, rows: 24, exitCode: null, pid: null, ...reads.shift() } as TerminalOutputRead)
      : new Promise(() => {});
  return { output: read, deflatedOutput: read } as never;
}

const sink = { output: () => {}, failed: () => {} };

test("a terminal's status is the live read's, else the snapshot's", async () => {
  const projects = new FakeDocument();
  terminals = new TerminalsStore({ document: projects.store, api: readsOf({ status: "running", pid: 7 }) });
  expect(terminals.statusOf("t")).toBeUndefined();
  expect(terminals.hasEnded("t")).toBe(false);

  projects.snapshot = { terminals: [terminal("exited", 2)] } as unknown as DesktopSnapshot;
  expect(terminals.statusOf("t")).toEqual({ status: "exited", exitCode: 2 });
  expect(terminals.hasEnded("t")).toBe(true);

  // A read started it again after the snapshot that listed it as ended.
  const stop = terminals.follow("t", sink);
  await expect.poll(() => terminals!.statusOf("t")).toEqual({ status: "running", exitCode: null });
  expect(terminals.hasEnded("t")).toBe(false);
  expect(terminals.liveOf("t")?.pid).toBe(7);
  stop();
});

test("a terminal that could not start reads as ended whatever the snapshot says", async () => {
  const projects = new FakeDocument();
  projects.snapshot = { terminals: [terminal("running", null)] } as unknown as DesktopSnapshot;
  terminals = new TerminalsStore({ document: projects.store, api: readsOf({ status: "unavailable" }) });
  expect(terminals.hasEnded("t")).toBe(false);
  const stop = terminals.follow("t", sink);
  await expect.poll(() => terminals!.hasEnded("t")).toBe(true);
  stop();
});
