import { afterEach, expect, test, vi } from "vitest";

// The commands the store sends, by name; each answers an empty snapshot.
const sent = vi.hoisted(() => [] as string[]);
vi.mock("../../src/transport/bridge", () => ({
  invoke: (command: string) => {
    sent.push(command);
    return Promise.resolve({ teams: [], teamRuns: [], teamBoards: [] });
  },
  onEvent: () => () => {},
}));
const reads = vi.hoisted(() => ({ count: 0 }));
vi.mock("../../src/projects/store.svelte", () => ({
  projects: {
    snapshot: null,
    apply: () => {},
    read: () => {
      reads.count += 1;
      return Promise.resolve();
    },
  },
}));
const { teams } = await import("../../src/teams/store.svelte");

afterEach(() => vi.useRealTimers());

test("a shown team screen reads the snapshot again; it never detects the agents by itself", async () => {
  vi.useFakeTimers();
  const stop = teams.watch();
  for (let round = 0; round < 3; round += 1) await vi.advanceTimersToNextTimerAsync();
  stop();
  expect(reads.count).toBeGreaterThanOrEqual(3);
  expect(sent).not.toContain("phase_seven_refresh_agents");
});

test("the agents are detected again when the user asks", async () => {
  expect(await teams.refreshAgents()).toBe(true);
  expect(sent).toEqual(["phase_seven_refresh_agents"]);
});
