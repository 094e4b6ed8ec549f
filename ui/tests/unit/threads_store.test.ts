import { expect, test, vi } from "vitest";
import type { ThreadPage, WorkspaceThread } from "../../src/threads/api";

// A message's reply that the test hands over when it likes.
const replies = vi.hoisted(() => [] as ((page: ThreadPage) => void)[]);
vi.mock("../../src/threads/api", () => ({
  threadsApi: {
    create: (request: { title: string }) => Promise.resolve(page(thread("idle", 1), request.title)),
    send: () => new Promise<ThreadPage>((resolve) => replies.push(resolve)),
  },
}));
// No window here: no events arrive but those the test hands over, and frames never come.
vi.mock("../../src/transport/bridge", () => ({ onEvent: () => () => {} }));
vi.mock("../../src/projects/store.svelte", () => ({ projects: { workspaces: [], apply: () => {} } }));
vi.stubGlobal("requestAnimationFrame", () => 0);
const { threads } = await import("../../src/threads/store.svelte");

function thread(status: string, lastEventSequence: number): WorkspaceThread {
  return { id: "t", workspaceId: "w", tabId: "tab", title: "Talk", status, lastEventSequence, archivedAt: null } as unknown as WorkspaceThread;
}
function page(state: WorkspaceThread, _title = ""): ThreadPage {
  return { thread: state, events: [], nextBeforeSequence: null };
}

test("a message's reply that arrives after its turn ended does not bring back the turn's start", async () => {
  await threads.create({ title: "Talk" } as never);
  const sent = threads.send("t", "hello");
  // The quick turn's updates: it started and ended before the reply came.
  threads.receive({ thread: thread("idle", 5), events: [] });
  threads.flush();
  replies.shift()!(page(thread("starting", 2)));
  await sent;
  expect(threads.threads["t"]!.thread.status).toBe("idle");
  expect(threads.threads["t"]!.thread.lastEventSequence).toBe(5);
});

test("a reply newer than the updates shown is taken", async () => {
  const sent = threads.send("t", "again");
  replies.shift()!(page(thread("starting", 6)));
  await sent;
  expect(threads.threads["t"]!.thread.status).toBe("starting");
});
