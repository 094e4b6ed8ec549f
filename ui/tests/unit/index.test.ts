import { afterEach, expect, test, vi } from "vitest";
import type { IndexPoll, IndexStatus } from "../../src/index/api";

// The back end's answers to each poll, in order; the last one repeats.
const answers = vi.hoisted(() => [] as IndexPoll[]);
vi.mock("../../src/index/api", () => ({
  indexApi: {
    start: () => Promise.resolve({ workspaceId: "w", status: "starting" }),
    poll: () => Promise.resolve(answers.length > 1 ? answers.shift()! : answers[0]!),
  },
}));
vi.mock("../../src/base/toasts.svelte", () => ({ toasts: { info: () => {}, failure: () => "" } }));
const { WorkspaceIndex, indexProgressText } = await import("../../src/index/store.svelte");

function poll(status: IndexStatus, indexedFiles: number): IndexPoll {
  return { events: [], imports: 0, indexedFiles, pendingPaths: 0, rescanRequired: false, status, symbols: indexedFiles * 2, error: null };
}

afterEach(() => vi.useRealTimers());

test("indexing started with no editor open is followed until it is done", async () => {
  vi.useFakeTimers();
  answers.push(poll("indexing", 0), poll("indexing", 3), poll("ready", 7));
  const index = new WorkspaceIndex("w");
  await index.start();
  expect(indexProgressText(index.progress, index.error)).toBe("Indexing… 0 files, 0 symbols");
  await vi.runAllTimersAsync();
  expect(indexProgressText(index.progress, index.error)).toBe("Index ready: 7 files, 14 symbols");
  expect(vi.getTimerCount()).toBe(0);
});

test("the last editor closing leaves the progress followed", async () => {
  vi.useFakeTimers();
  answers.length = 0;
  answers.push(poll("indexing", 1), poll("ready", 2));
  const index = new WorkspaceIndex("w");
  const release = index.acquire();
  await vi.waitFor(() => expect(index.progress?.status).toBe("indexing"));
  release();
  await vi.runAllTimersAsync();
  expect(index.progress?.status).toBe("ready");
});
