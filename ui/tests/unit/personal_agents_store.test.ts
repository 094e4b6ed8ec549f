import { afterEach, expect, test, vi } from "vitest";
import type { AgentDetail, AgentMessageEvent, agentsApi, BrowserPreview } from "../../src/personal_agents/api";
import { AgentBrowserPreview } from "../../src/personal_agents/browser_preview.svelte";
import { PersonalAgentsStore } from "../../src/personal_agents/store.svelte";
import { CommandFailure } from "../../src/transport/errors";

// A store whose lists are empty and whose reads of the open conversation
// each wait until the test answers them; the only events are those the
// test hands over.
function fresh(more: Partial<typeof agentsApi> = {}) {
  const reads: ((detail: AgentDetail) => void)[] = [];
  const events = { message: null as ((event: AgentMessageEvent) => void) | null, listeners: 0 };
  const api = {
    list: () => Promise.resolve([]),
    groups: () => Promise.resolve([]),
    schedules: () => Promise.resolve([]),
    runtimes: () => Promise.resolve([]),
    detail: () => new Promise<AgentDetail>((resolve) => reads.push(resolve)),
    ...more,
  } as Partial<typeof agentsApi> as typeof agentsApi;
  const onEvent = ((_name: string, handler: (event: AgentMessageEvent) => void) => {
    events.message = handler;
    events.listeners += 1;
    return () => {
      events.message = null;
      events.listeners -= 1;
    };
  }) as never;
  return { store: new PersonalAgentsStore({ api, onEvent }), reads, events };
}

function detail(status: "idle" | "working"): AgentDetail {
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

test("the open conversation is read again each second while its turn runs, never two reads at once, and no more once hidden", async () => {
  vi.useFakeTimers();
  const { store, reads, events } = fresh();
  const hide = store.show();
  store.open({ kind: "agent", id: "ada" });
  expect(reads).toHaveLength(1);

  // A finished record during the read: one more read follows it, not a second beside it.
  events.message!(finished("first"));
  expect(reads).toHaveLength(1);
  reads.shift()!(detail("working"));
  await settle();
  expect(reads).toHaveLength(1);
  reads.shift()!(detail("working"));
  await settle();
  expect(reads).toHaveLength(0);

  // The turn runs: read again after a second.
  await vi.advanceTimersByTimeAsync(1000);
  expect(reads).toHaveLength(1);
  reads.shift()!(detail("idle"));
  await settle();
  expect(store.detail?.agent.status).toBe("idle");

  // The turn ended: nothing more is read.
  await vi.advanceTimersByTimeAsync(5000);
  expect(reads).toHaveLength(0);

  // A new turn is followed again, until the page is hidden.
  events.message!(finished("second"));
  reads.shift()!(detail("working"));
  await settle();
  hide();
  await vi.advanceTimersByTimeAsync(5000);
  expect(reads).toHaveLength(0);
  expect(events.listeners).toBe(0);
});

test("a store shown twice listens once, and destroyed it neither listens nor follows the turn", async () => {
  vi.useFakeTimers();
  const { store, reads, events } = fresh();
  store.show();
  store.show();
  expect(events.listeners).toBe(1);
  store.open({ kind: "agent", id: "ada" });
  reads.shift()!(detail("working"));
  await settle();

  store.destroy();
  expect(events.listeners).toBe(0);
  await vi.advanceTimersByTimeAsync(5000);
  expect(reads).toHaveLength(0);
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

test("an answer given to a permission request is reported taken before the conversation is read again", async () => {
  const asked: string[] = [];
  const { store, reads } = fresh({
    approve: (agentId, requestId, optionId) => {
      asked.push(`${agentId}:${requestId}:${optionId}`);
      return Promise.resolve(null);
    },
  });
  store.open({ kind: "agent", id: "ada" });
  reads.shift()!(detail("working"));
  // The read after the answer is asked for, and never answered here.
  expect(await store.approve("ada", "request-1", "allow")).toBe(true);
  expect(asked).toEqual(["ada:request-1:allow"]);
  await vi.waitFor(() => expect(reads).toHaveLength(1));
});
