import { afterEach, expect, test, vi } from "vitest";
import type { IndexPoll, IndexStatus } from "../../src/index/api";
import { toasts } from "../../src/base/toasts.svelte";
import { WorkspaceIndex, indexProgressText } from "../../src/index/store.svelte";

/** A workspace's index whose polls are answered in order; the last answer repeats. */
function indexAnswering(...answers: IndexPoll[]) {
  const api = {
    start: () => Promise.resolve({ workspaceId: "w", status: "starting" }),
    poll: () => Promise.resolve(answers.length > 1 ? answers.shift()! : answers[0]!),
  };
  return new WorkspaceIndex("w", { api: api as never });
}

function poll(status: IndexStatus, indexedFiles: number): IndexPoll {
  return { events: [], imports: 0, indexedFiles, pendingPaths: 0, rescanRequired: false, status, symbols: indexedFiles * 2, error: null };
}

afterEach(() => vi.useRealTimers());

test("indexing started with no editor open is followed until it is done", async () => {
  vi.useFakeTimers();
  const index = indexAnswering(poll("indexing", 0), poll("indexing", 3), poll("ready", 7));
  await index.start();
  expect(indexProgressText(index.progress, index.error)).toBe("Indexing… 0 files, 0 symbols");
  await vi.runAllTimersAsync();
  expect(indexProgressText(index.progress, index.error)).toBe("Index ready: 7 files, 14 symbols");
  expect(vi.getTimerCount()).toBe(0);
});

test("the last editor closing leaves the progress followed", async () => {
  vi.useFakeTimers();
  const index = indexAnswering(poll("indexing", 1), poll("ready", 2));
  const release = index.acquire();
  await vi.waitFor(() => expect(index.progress?.status).toBe("indexing"));
  release();
  await vi.runAllTimersAsync();
  expect(index.progress?.status).toBe("ready");
});

/** An index service as the back end keeps one: a stopped workspace has no worker, and polls and invalidations say so. */
function serviceIndex() {
  let running = false;
  const calls: string[] = [];
  const notRunning = () => Promise.reject(new Error("repository index is not running"));
  const api = {
    start: () => {
      calls.push("start");
      const status = running ? "ready" : "starting";
      running = true;
      return Promise.resolve({ workspaceId: "w", status });
    },
    poll: () => (running ? Promise.resolve(poll("ready", 4)) : notRunning()),
    stop: () => {
      calls.push("stop");
      running = false;
      return Promise.resolve(true);
    },
    invalidate: () => {
      calls.push("rescan");
      return running ? Promise.resolve(true) : notRunning();
    },
  };
  return { index: new WorkspaceIndex("w", { api: api as never }), calls };
}

test("a stopped index reads as stopped, and indexing again from scratch starts it", async () => {
  const shown = toasts.items.length;
  const { index, calls } = serviceIndex();
  await index.start();
  await index.stop();
  expect(indexProgressText(index.progress, index.error)).toBe("Index stopped: 4 files, 8 symbols");
  await index.rescan();
  expect(calls).toEqual(["start", "stop", "start"]);
  expect(indexProgressText(index.progress, index.error)).toBe("Index ready: 4 files, 8 symbols");
  // A running index is told to read everything again.
  await index.rescan();
  expect(calls.slice(3)).toEqual(["start", "rescan"]);
  expect(toasts.items.length).toBe(shown);
});

test("the index's counts say one file and one symbol in the singular", () => {
  expect(indexProgressText({ ...poll("ready", 1), symbols: 1 }, null)).toBe("Index ready: 1 file, 1 symbol");
});
