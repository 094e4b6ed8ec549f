import { expect, test, vi } from "vitest";

// The team's commands answer when the test says; a refusal answers false,
// as the teams store does once it has shown the failure.
const answers = vi.hoisted(() => [] as ((accepted: boolean) => void)[]);
const pending = () => new Promise<boolean>((resolve) => answers.push(resolve));
vi.mock("../../src/teams/store.svelte", () => ({
  teams: { run: () => undefined, runs: [], revisePlan: pending, approvePlan: pending },
}));
vi.mock("../../src/team_runs/store.svelte", () => ({ teamRuns: { rejectReview: pending } }));
vi.mock("../../src/team_runs/api", () => ({ teamRunsApi: {} }));
vi.mock("../../src/agents/api", () => ({ agentsOf: () => [] }));
vi.mock("../../src/projects/store.svelte", () => ({ projects: { snapshot: null } }));
vi.mock("../../src/base/toasts.svelte", () => ({ toasts: { info: () => {}, failure: () => "" } }));
const { TeamRunState } = await import("../../src/team_runs/team_run_view.svelte");

test("one action at a time; a refused note is kept for another try, an accepted one is cleared", async () => {
  const view = new TeamRunState("run");
  view.note = "split the second item";
  const refused = view.revisePlan();
  expect(view.busy).toBe(true);
  answers.shift()!(false);
  await refused;
  expect(view.busy).toBe(false);
  expect(view.note).toBe("split the second item");

  const accepted = view.revisePlan();
  answers.shift()!(true);
  await accepted;
  expect(view.note).toBe("");

  view.rejection = "tests fail";
  const rejected = view.rejectReview();
  answers.shift()!(true);
  await rejected;
  expect(view.rejection).toBe("");
  expect(view.busy).toBe(false);
});
