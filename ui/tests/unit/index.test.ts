import { afterEach, expect, test, vi } from "vitest";
import type { IndexPoll, IndexStatus } from "../../src/index/api";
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
