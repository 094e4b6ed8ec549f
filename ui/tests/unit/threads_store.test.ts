import { expect, test, vi } from "vitest";
import type { DesktopSnapshot, DesktopSnapshotChanges } from "../../src/document/api";
import { DocumentStore } from "../../src/document/store.svelte";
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
  const threads = new ThreadsStore({ api: api as never, document: projects, onEvent: () => () => {} });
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
    document: { workspaces: [], apply: () => {} } as unknown as DocumentStore,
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
    document: { workspaces: [], apply: () => {} } as unknown as DocumentStore,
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
    document: { workspaces: [{ id: "w", tabs: [{ type: "terminal", id: "tab" }] }], apply: () => {} } as unknown as DocumentStore,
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

// The apply, its undo and an editor action reply with no event of the
// thread: their records come as updates, and nothing reads the thread again.
test("an apply, its undo and an editor action show their records from updates alone", async () => {
  let reads = 0;
  let deliver: (update: { thread: WorkspaceThread; events: unknown[] }) => void = () => {};
  const applied = { ...thread("idle", 4), appliedAt: "2026-01-01T00:00:00Z" };
  const record = (sequence: number, title: string) => ({ id: `e${sequence}`, threadId: "t", sequence, kind: "assistant-message", title, text: title });
  const threads = new ThreadsStore({
    api: {
      create: () => Promise.resolve(page(thread("idle", 3))),
      get: () => ((reads += 1), Promise.resolve(page(thread("idle", 3)))),
      apply: () => Promise.resolve({ snapshot: null, thread: applied, outcome: "applied", conflicts: [] }),
      undo: () => Promise.resolve({ snapshot: null, thread: thread("idle", 5), outcome: "undone", conflicts: [] }),
      sendEditorContext: () => Promise.resolve({ threadId: "t" }),
    } as never,
    document: { workspaces: [], apply: () => {} } as unknown as DocumentStore,
    onEvent: ((_name: string, handler: typeof deliver) => ((deliver = handler), () => {})) as never,
  });
  await threads.create({ title: "Talk" } as never);

  await threads.apply("t", "abort");
  expect(threads.threads["t"]!.thread.appliedAt).toBe(applied.appliedAt);
  deliver({ thread: applied, events: [record(4, "Changes applied")] });
  await threads.undo("t", "pre", "after");
  deliver({ thread: thread("idle", 5), events: [record(5, "Changes undone")] });
  await threads.sendEditorContext({ threadId: "t" } as never);
  deliver({ thread: thread("starting", 6), events: [{ ...record(6, ""), kind: "user-message", text: "Why?" }] });
  threads.flush();

  expect(reads).toBe(0);
  expect(threads.threads["t"]!.events.map((event) => event.sequence)).toEqual([4, 5, 6]);
  expect(threads.threads["t"]!.thread.status).toBe("starting");
});

test("a thread list changed on another page is read again when the document's changes say so", async () => {
  let title = "First";
  const lists: string[] = [];
  const api = {
    listFolders: () => Promise.resolve([]),
    list: (workspaceId: string) => (lists.push(workspaceId), Promise.resolve([{ ...thread("idle", 1), title }])),
  };
  const whole = {
    projects: [],
    workspaces: [{ id: "w", name: "w", projectId: null, tabs: [{ type: "terminal", id: "tab", terminals: [] }], activeTabId: "tab" }],
    runningWorkspaceIds: [],
    terminals: [],
    tasks: [],
    resources: {},
    revision: 1,
  } as unknown as DesktopSnapshot;
  // The back end's reads of changes: the first shows a thread list changed, the second does not.
  const changes: Partial<DesktopSnapshotChanges>[] = [{ threads: [] }, {}];
  let revision = 1;
  const document = new DocumentStore({
    api: {
      snapshot: () => Promise.resolve(whole),
      snapshotSince: (since: number) => Promise.resolve({ revision, since, resources: {}, ...changes.shift() }),
    } as never,
    listen: () => () => {},
  });
  await document.load();
  const threads = new ThreadsStore({ api: api as never, document, onEvent: () => () => {} });
  await threads.loadWorkspace("w");
  expect(threads.lists["w"]!.map((listed) => listed.title)).toEqual(["First"]);

  title = "Renamed elsewhere";
  document.announce((revision = 2));
  await vi.waitFor(() => expect(threads.lists["w"]!.map((listed) => listed.title)).toEqual(["Renamed elsewhere"]));
  document.announce((revision = 3));
  await vi.waitFor(() => expect(document.snapshot!.revision).toBe(3));
  expect(lists).toEqual(["w", "w"]);
});
