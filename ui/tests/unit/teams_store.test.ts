import { expect, test } from "vitest";
import type { DocumentStore } from "../../src/document/store.svelte";
import { TeamsStore } from "../../src/teams/store.svelte";

// A teams store whose commands are noted by name (each answers an empty
// snapshot) and whose snapshot reads are counted.
function fresh() {
  const sent: string[] = [];
  const reads = { count: 0 };
  const answer = (command: string) => () => {
    sent.push(command);
    return Promise.resolve({ teams: [], teamRuns: [], teamBoards: [] });
  };
  const projects = {
    snapshot: null,
    apply: () => {},
    read: () => {
      reads.count += 1;
      return Promise.resolve();
    },
  } as unknown as DocumentStore;
  // Any command of the store's is noted; detecting the agents by its command's name.
  const api = new Proxy({}, { get: (_api, name) => answer(name === "refresh" ? "phase_seven_refresh_agents" : String(name)) });
  return { teams: new TeamsStore({ document: projects, api: api as never }), sent, reads };
}

test("the agents are detected again when the user asks", async () => {
  const { teams, sent } = fresh();
  expect(await teams.refreshAgents()).toBe(true);
  expect(sent).toEqual(["phase_seven_refresh_agents"]);
});
