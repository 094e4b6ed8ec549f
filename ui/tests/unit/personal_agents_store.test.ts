import { afterEach, expect, test, vi } from "vitest";
import type { AgentDetail, AgentEntry, AgentMessageEvent, agentsApi, BrowserPreview, GroupDetail } from "../../src/personal_agents/api";
import { AgentBrowserPreview } from "../../src/personal_agents/browser_preview.svelte";
import { PersonalAgentsStore } from "../../src/personal_agents/store.svelte";
import type { Listening, PushedEvent } from "../../src/transport/bridge";
import { CommandFailure } from "../../src/transport/errors";

// A store whose lists are empty and whose reads of the open conversation
// each wait until the test answers them; the only events are those the
// test hands over, through a listener as the transport's.
function fresh(more: Partial<typeof agentsApi> = {}) {
  const reads: ((detail: AgentDetail) => void)[] = [];
  const counts = { lists: 0 };
  const events = {
    push: null as ((pushed: PushedEvent) => void) | null,
    reopen: null as (() => void) | null,
    listeners: 0,
  };
  const api = {
    list: () => ((counts.lists += 1), Promise.resolve([])),
    groups: () => Promise.resolve([]),
    schedules: () => Promise.resolve([]),
    runtimes: () => Promise.resolve([]),
    detail: () => new Promise<AgentDetail>((resolve) => reads.push(resolve)),
    ...more,
  } as Partial<typeof agentsApi> as typeof agentsApi;
  const listen = (listener: (pushed: PushedEvent) => void, listening: Listening) => {
    events.push = listener;
    events.reopen = listening.onReopen;
    events.listeners += 1;
    return () => {
      events.push = null;
      events.reopen = null;
      events.listeners -= 1;
    };
  };
  const message = (event: AgentMessageEvent) => events.push!({ event: "personal-agent-message", payload: event });
  const state = (agentId: string | null, status: string, groupId: string | null = null) =>
    events.push!({ event: "personal-agent-state", payload: { agentId, groupId, status } });
  return { store: new PersonalAgentsStore({ api, listen: listen as never }), reads, events, counts, message, state };
}

function detail(status: "idle" | "working" | "waiting"): AgentDetail {
  return { agent: { id: "ada", name: "Ada", status } as AgentDetail["agent"], approval: null, messages: [], presentation: null, relatedApprovals: [] };
}

const finished = (text: string): AgentMessageEvent => ({
  agentId: "ada",
  groupId: null,
  entry: { id: text, role: "assistant", text, createdAt: "2026-01-01T00:00:00Z", authorId: null, authorName: null },
});

/** Lets the answered read's continuation run. */
const settle = () => vi.advanceTimersByTimeAsync(0);

afterEach(() => vi.useRealTimers());

test("a running turn is followed by its events alone: one read for each change of its state, none while time passes", async () => {
  vi.useFakeTimers();
  const { store, reads, events, message, state } = fresh();
  const hide = store.show();
  store.open({ kind: "agent", id: "ada" });
  expect(reads).toHaveLength(1);
  reads.shift()!(detail("working"));
  await settle();

  // The turn runs for a minute: nothing is read while nothing is announced.
  await vi.advanceTimersByTimeAsync(60_000);
  expect(reads).toHaveLength(0);

  // Records are merged as they come, without a read.
  message(finished("first"));
  expect(store.detail?.messages.map((entry) => entry.text)).toEqual(["first"]);
  expect(reads).toHaveLength(0);

  // A permission request, then its answer during the read: one more read follows, not one beside it.
  state("ada", "waiting");
  expect(reads).toHaveLength(1);
  state("ada", "working");
  expect(reads).toHaveLength(1);
  reads.shift()!(detail("waiting"));
  await settle();
  expect(reads).toHaveLength(1);
  reads.shift()!(detail("working"));
  await settle();

  // The end is announced and read once; then nothing more.
  state("ada", "idle");
  reads.shift()!(detail("idle"));
  await settle();
  expect(store.detail?.agent.status).toBe("idle");
  await vi.advanceTimersByTimeAsync(60_000);
  expect(reads).toHaveLength(0);

  // Another agent's change, with the open one idle, reads nothing.
  state("bob", "working");
  expect(reads).toHaveLength(0);

  hide();
  expect(events.listeners).toBe(0);
});

test("a connection that opens again reads the open conversation and the list once", async () => {
  const { store, reads, events, counts } = fresh();
  store.show();
  await vi.waitFor(() => expect(counts.lists).toBe(1));
  store.open({ kind: "agent", id: "ada" });
  reads.shift()!(detail("working"));
  await vi.waitFor(() => expect(store.detail).not.toBeNull());

  expect(reads).toHaveLength(0);
  events.reopen!();
  expect(reads).toHaveLength(1);
  await vi.waitFor(() => expect(counts.lists).toBe(2));
});

test("an agent's status in the list follows its events, and its end reads the list for the preview", async () => {
  const { store, counts, state } = fresh({
    list: () => ((counts.lists += 1), Promise.resolve([{ id: "bob", name: "Bob", status: "idle", preview: "" } as AgentEntry])),
  });
  store.show();
  await vi.waitFor(() => expect(store.agents).toHaveLength(1));
  state("bob", "working");
  expect(store.agents[0]!.status).toBe("working");
  expect(counts.lists).toBe(1);
  state("bob", "idle");
  await vi.waitFor(() => expect(counts.lists).toBe(2));
});

test("a group's run and its members' turns read the open group once each", async () => {
  const groupReads: ((detail: GroupDetail) => void)[] = [];
  const group = {
    group: { id: "g", name: "Pair", memberIds: ["ada", "bob"] },
    messages: [],
    approvals: [],
    presentation: null,
    working: false,
  } as unknown as GroupDetail;
  const { store, state } = fresh({ groupDetail: () => new Promise<GroupDetail>((resolve) => groupReads.push(resolve)) });
  store.show();
  store.open({ kind: "group", id: "g" });
  groupReads.shift()!(group);
  await vi.waitFor(() => expect(store.groupDetail).not.toBeNull());

  state(null, "working", "g");
  expect(groupReads).toHaveLength(1);
  groupReads.shift()!({ ...group, working: true });
  await vi.waitFor(() => expect(store.working).toBe(true));
  // A member's turn in the group, then another group's run.
  state("bob", "waiting", "g");
  expect(groupReads).toHaveLength(1);
  groupReads.shift()!(group);
  await vi.waitFor(() => expect(store.working).toBe(false));
  state(null, "working", "other");
  expect(groupReads).toHaveLength(0);
});

test("a store shown twice listens once; hidden it listens no more, and shown again it reads the conversation left open", async () => {
  const { store, reads, events } = fresh();
  store.show();
  store.show();
  expect(events.listeners).toBe(1);
  store.open({ kind: "agent", id: "ada" });
  reads.shift()!(detail("working"));
  await vi.waitFor(() => expect(store.detail).not.toBeNull());
  store.destroy();
  expect(events.listeners).toBe(0);
  store.show();
  expect(reads).toHaveLength(1);
});

test("the agent's browser keeps its last picture beside a failed read, and drops the failure once a read succeeds", async () => {
  const page = { url: "http://127.0.0.1/page", imageBase64: "/9j/" } as BrowserPreview;
  const answers: (() => Promise<BrowserPreview | null>)[] = [
    () => Promise.resolve(page),
    () => Promise.reject(new CommandFailure("phase_agents_browser_preview", "The browser operation could not be completed.")),
    () => Promise.resolve({ ...page, url: "http://127.0.0.1/next" }),
    () => Promise.resolve(null),
  ];
  const preview = new AgentBrowserPreview(() => answers.shift()!(), 60_000);
  expect(preview.shown).toBe(false);
  await preview.readNow();
  expect([preview.preview?.url, preview.problem]).toEqual([page.url, null]);
  await preview.readNow();
  expect([preview.preview?.url, preview.problem]).toEqual([page.url, "The browser operation could not be completed."]);
  await preview.readNow();
  expect([preview.preview?.url, preview.problem]).toEqual(["http://127.0.0.1/next", null]);
  // The view is gone: nothing is shown.
  await preview.readNow();
  expect(preview.shown).toBe(false);
  preview.destroy();
});

test("an answer given to a permission request is reported taken, and its end is left to the event", async () => {
  const asked: string[] = [];
  const { store, reads } = fresh({
    approve: (agentId, requestId, optionId) => {
      asked.push(`${agentId}:${requestId}:${optionId}`);
      return Promise.resolve(null);
    },
  });
  store.open({ kind: "agent", id: "ada" });
  reads.shift()!(detail("waiting"));
  expect(await store.approve("ada", "request-1", "allow")).toBe(true);
  expect(asked).toEqual(["ada:request-1:allow"]);
  expect(reads).toHaveLength(0);
});
