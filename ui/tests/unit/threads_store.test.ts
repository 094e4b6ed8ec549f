import { expect, test, vi } from "vitest";
import type { DocumentStore } from "../../src/document/store.svelte";
import type { ThreadPage, WorkspaceThread } from "../../src/threads/api";
import { ThreadsStore } from "../../src/threads/store.svelte";

// A thread store whose messages are answered when the test hands a reply
// over; no events arrive but those the test hands over, and frames never come.
function fresh() {
  const replies: ((page: ThreadPage) => void)[] = [];
  const api = {
    create: (request: { title: string }) => Promise.resolve(page(thread("idle", 1), request.title)),
    send: () => new Promise<ThreadPage>((resolve) => replies.push(resolve)),
  };
  const projects = { workspaces: [], apply: () => {} } as unknown as DocumentStore;
  const threads = new ThreadsStore({ api: api as never, projects, onEvent: () => () => {} });
  return { threads, replies };
}
vi.stubGlobal("requestAnimationFrame", () => 0);

function thread(status: string, lastEventSequence: number): WorkspaceThread {
  return { id: "t", workspaceId: "w", tabId: "tab", title: "Talk", status, lastEventSequence, archivedAt: null } as unknown as WorkspaceThread;
}
function page(state: WorkspaceThread, _title = ""): ThreadPage {
  return { thread: state, events: [], nextBeforeSequence: null };
}

test("a message's reply that arrives after its turn ended does not bring back the turn's start", async () => {
  const { threads, replies } = fresh();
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
  const { threads, replies } = fresh();
  await threads.create({ title: "Talk" } as never);
  const sent = threads.send("t", "again");
  replies.shift()!(page(thread("starting", 6)));
  await sent;
  expect(threads.threads["t"]!.thread.status).toBe("starting");
});

test("a destroyed store stops listening for thread updates", () => {
  let listening = 0;
  const threads = new ThreadsStore({
    projects: { workspaces: [], apply: () => {} } as unknown as DocumentStore,
    onEvent: () => ((listening += 1), () => void (listening -= 1)),
  });
  threads.listen();
  threads.listen();
  expect(listening).toBe(1);
  threads.destroy();
  expect(listening).toBe(0);
});

test("a rename while an update waits keeps the new title", async () => {
  const renamed = { ...thread("idle", 3), title: "Renamed" };
  const threads = new ThreadsStore({
    api: { create: () => Promise.resolve(page(thread("idle", 3))), rename: () => Promise.resolve(renamed) } as never,
    projects: { workspaces: [], apply: () => {} } as unknown as DocumentStore,
    onEvent: () => () => {},
  });
  await threads.create({ title: "Talk" } as never);
  // An update at the same sequence, still waiting for a frame when the rename answers.
  threads.receive({ thread: thread("idle", 3), events: [] });
  await threads.rename("t", "Renamed");
  threads.flush();
  expect(threads.threads["t"]!.thread.title).toBe("Renamed");
});

test("a thread shown running reads as ended once the events connection opens again after its turn ended meanwhile", async () => {
  let stored = thread("running", 4);
  let reopen: (() => void) | null = null;
  const listed = { ...thread("running", 4), workspaceId: "w" };
  const threads = new ThreadsStore({
    api: {
      get: () => Promise.resolve(page(stored)),
      list: () => Promise.resolve([stored]),
      listFolders: () => Promise.resolve([]),
    } as never,
    projects: { workspaces: [{ id: "w", tabs: [{ type: "terminal", id: "tab" }] }], apply: () => {} } as unknown as DocumentStore,
    onEvent: (_name, _handler, onReopen) => ((reopen = onReopen), () => {}),
  });
  await threads.open("t");
  await threads.loadWorkspace("w");
  expect(threads.threads["t"]!.thread.status).toBe("running");
  expect(threads.lists["w"]![0]).toEqual(listed);
  // The turn ended while the page was cut off: its update never came.
  stored = thread("idle", 6);
  reopen!();
  await vi.waitFor(() => expect(threads.threads["t"]!.thread.status).toBe("idle"));
  await vi.waitFor(() => expect(threads.lists["w"]![0]!.status).toBe("idle"));
});
