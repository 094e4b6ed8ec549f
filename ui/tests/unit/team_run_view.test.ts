import { expect, test, vi } from "vitest";
import type { TeamRun } from "../../src/teams/api";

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
const { TeamRunState, teamRunParts, itemGlyph } = await import("../../src/team_runs/team_run_view.svelte");

function run(status: string, changes: { plan?: boolean; items?: number; folder?: boolean; github?: boolean } = {}): TeamRun {
  return {
    status,
    plan: changes.plan ? { summary: "s", items: [] } : null,
    workItems: Array.from({ length: changes.items ?? 0 }, (_, index) => ({ id: `w${index}` })),
    integrationWorktreePath: changes.folder ? "/tmp/integration" : null,
    team: { github: changes.github ? { enabled: true } : null },
  } as unknown as TeamRun;
}

// Each state shows the parts named, and no other.
test.each([
  ["planning", run("planning"), ["cancel", "planning", "chat"]],
  ["a plan waiting for approval", run("awaiting-approval", { plan: true }), ["cancel", "plan", "chat"]],
  ["approval asked before the plan arrived", run("awaiting-approval"), ["cancel", "chat"]],
  ["working, its items in lanes", run("running", { plan: true, items: 2, folder: true }), ["cancel", "lanes", "changes", "chat"]],
  ["blocked", run("blocked", { plan: true, items: 2, folder: true }), ["cancel", "cleanUp", "lanes", "blocked", "changes", "chat"]],
  ["waiting for review", run("awaiting-review", { plan: true, items: 1, folder: true }), ["cancel", "lanes", "review", "changes", "chat"]],
  ["ready to apply, without GitHub", run("ready-to-apply", { items: 1, folder: true }), ["cancel", "cleanUp", "lanes", "changes", "apply", "chat"]],
  [
    "ready to apply, with GitHub",
    run("ready-to-apply", { items: 1, folder: true, github: true }),
    ["cancel", "cleanUp", "lanes", "changes", "apply", "pullRequest", "chat"],
  ],
  ["completed, with GitHub", run("completed", { items: 1, folder: true, github: true }), ["cleanUp", "lanes", "changes", "pullRequest"]],
  ["failed while planning", run("failed"), ["cleanUp", "planningFailed"]],
  ["failed after its work began", run("failed", { plan: true, items: 1 }), ["cleanUp", "lanes"]],
  ["cancelled", run("cancelled", { plan: true }), ["cleanUp"]],
])("%s", (_name, state, shown) => {
  const parts = teamRunParts(state);
  expect(Object.keys(parts).filter((part) => parts[part as keyof typeof parts])).toEqual(shown);
});

test("a work item's status has its icon, and an unknown status none", () => {
  expect(itemGlyph("running")).toBe("busy");
  expect(itemGlyph("blocked")).toBe("warning");
  expect(itemGlyph("paused-by-someone")).toBeNull();
});

test("one action at a time; a refused note is kept for another try, an accepted one is cleared", async () => {
  const view = new TeamRunState("run");
  view.note = "split the second item";
  expect(view.canRevise).toBe(true);
  const refused = view.revisePlan();
  expect(view.busy).toBe(true);
  expect(view.canRevise).toBe(false);
  answers.shift()!(false);
  await refused;
  expect(view.busy).toBe(false);
  expect(view.note).toBe("split the second item");

  const accepted = view.revisePlan();
  answers.shift()!(true);
  await accepted;
  expect(view.note).toBe("");
  // A note of a word or two letters asks for nothing.
  view.note = " ok ";
  expect(view.canRevise).toBe(false);

  expect(view.canReject).toBe(false);
  view.rejection = "tests fail";
  const rejected = view.rejectReview();
  answers.shift()!(true);
  await rejected;
  expect(view.rejection).toBe("");
  expect(view.busy).toBe(false);
});
