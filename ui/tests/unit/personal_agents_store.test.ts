import { afterEach, expect, test, vi } from "vitest";
import type { AgentDetail, AgentMessageEvent } from "../../src/personal_agents/api";

// Each read of the open conversation waits until the test answers it.
const reads = vi.hoisted(() => [] as ((detail: AgentDetail) => void)[]);
const events = vi.hoisted(() => ({ message: null as ((event: AgentMessageEvent) => void) | null }));
vi.mock("../../src/personal_agents/api", () => ({
  AGENT_MESSAGE_EVENT: "personal-agent-message",
  agentsApi: {
    list: () => Promise.resolve([]),
    groups: () => Promise.resolve([]),
    schedules: () => Promise.resolve([]),
    runtimes: () => Promise.resolve([]),
    detail: () => new Promise<AgentDetail>((resolve) => reads.push(resolve)),
  },
}));
// No window here: the only events are those the test hands over.
vi.mock("../../src/transport/bridge", () => ({
  onEvent: (_name: string, handler: (event: AgentMessageEvent) => void) => {
    events.message = handler;
    return () => (events.message = null);
  },
}));
const { personalAgents } = await import("../../src/personal_agents/store.svelte");

function detail(status: "idle" | "working"): AgentDetail {
  return { agent: { id: "ada", name: "Ada", status } as AgentDetail["agent"], approval: null, messages: [], presentation: null, relatedApprovals: [] };
}

const finished = (text: string): AgentMessageEvent => ({
  agentId: "ada",
  groupId: null,
  entry: { id: text, role: "assistant", text } as AgentMessageEvent["entry"],
});

/** Lets the answered read's continuation run. */
const settle = () => vi.advanceTimersByTimeAsync(0);

afterEach(() => vi.useRealTimers());

test("the open conversation is read again each second while its turn runs, never two reads at once, and no more once hidden", async () => {
  vi.useFakeTimers();
  const hide = personalAgents.show();
  personalAgents.open({ kind: "agent", id: "ada" });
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
  expect(personalAgents.detail?.agent.status).toBe("idle");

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
});
