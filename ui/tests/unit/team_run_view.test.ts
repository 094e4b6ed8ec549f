import { expect, test } from "vitest";
import type { DocumentStore } from "../../src/document/store.svelte";
import type { DesktopSnapshot } from "../../src/document/api";
import type { TeamRunsStore } from "../../src/team_runs/store.svelte";
import { TeamRunState, itemGlyph, teamRunParts } from "../../src/team_runs/team_run_view.svelte";
import { PlanDraft, entriesOf } from "../../src/team_runs/plan_draft.svelte";
import type { PlannedWorkItem, TeamPlan, TeamRun } from "../../src/teams/api";
import type { teamsApi } from "../../src/teams/api";
import { TeamsStore } from "../../src/teams/store.svelte";
import { CommandFailure } from "../../src/transport/errors";
import { FakeDocument } from "./fake_document.svelte";

// A view of a run that is not in the snapshot, whose team commands answer
// when the test says; a refusal answers false, as the teams store does once
// it has shown the failure.
function fresh() {
  const answers: ((accepted: boolean) => void)[] = [];
  const pending = () => new Promise<boolean>((resolve) => answers.push(resolve));
  const teams = { run: () => undefined, runs: [], revisePlan: pending, approvePlan: pending } as unknown as TeamsStore;
  const teamRuns = { rejectReview: pending } as unknown as TeamRunsStore;
  const projects = { snapshot: null } as unknown as DocumentStore;
  const view = new TeamRunState("run", { teams, teamRuns, document: projects, toasts: { failure: () => "" } });
  return { view, answers };
}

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
  ["waiting for review", run("awaiting-review", { plan: true, items: 1, folder: true }), ["cancel", "lanes", "review", "changes", "integrationFiles", "chat"]],
  [
    "ready to apply, without GitHub",
    run("ready-to-apply", { items: 1, folder: true }),
    ["cancel", "cleanUp", "lanes", "changes", "integrationFiles", "apply", "chat"],
  ],
  [
    "ready to apply, with GitHub",
    run("ready-to-apply", { items: 1, folder: true, github: true }),
    ["cancel", "cleanUp", "lanes", "changes", "integrationFiles", "apply", "pullRequest", "chat"],
  ],
  // Applied: the folder is no longer listed, so its files are not offered.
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
  const { view, answers } = fresh();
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

test("a lead whose agent program is missing is named from the run and the catalogue the view is given", () => {
  const lead = { id: "m1", name: "Lead", role: "orchestrator", agent: "codex" };
  const teams = { run: () => ({ ...run("failed"), team: { members: [lead] } }), runs: [] } as unknown as TeamsStore;
  const catalogue = (availability: string) => ({ snapshot: { agents: [{ id: "codex", name: "Codex", availability }] } }) as unknown as DocumentStore;
  expect(new TeamRunState("run", { teams, document: catalogue("missing") }).missingLead).toEqual({ member: "Lead", agent: "Codex" });
  expect(new TeamRunState("run", { teams, document: catalogue("available") }).missingLead).toBeNull();
});

test("changes that cannot be read are shown by the toasts it is given, and the view keeps what it had", async () => {
  const shown: string[] = [];
  const review = { files: [{ path: "a.txt" }] };
  let fail = false;
  const teamRuns = { review: () => (fail ? Promise.reject(new Error("gone")) : Promise.resolve(review)) } as unknown as TeamRunsStore;
  const view = new TeamRunState("run", { teamRuns, toasts: { failure: (what: string) => (shown.push(what), what) } });
  await view.loadReview();
  expect(view.review).toBe(review);
  fail = true;
  await view.loadReview();
  expect(view.review).toBe(review);
  expect(shown).toEqual(["The team run's changes could not be read"]);
});

const item = (id: string, changes: Partial<PlannedWorkItem> = {}): PlannedWorkItem => ({
  assigneeMemberId: "w1",
  completionCriteria: ["It parses", " spaced "],
  dependsOn: [],
  fileHints: [],
  id,
  instructions: `Write ${id}`,
  title: id.toUpperCase(),
  userReviewCriteria: [],
  ...changes,
});
const proposed = (): TeamPlan => ({ items: [item("a"), item("b", { dependsOn: ["a"] })], summary: "Two parts" });

test("an untouched draft is the proposed plan, entry for entry", () => {
  const draft = new PlanDraft(proposed(), ["w1", "w2"]);
  expect(draft.edited).toBe(false);
  expect(draft.toPlan()).toEqual(proposed());
  // Unchecked and checked again, a dependency is no edit.
  draft.setDependency(draft.items[1]!, "a", false);
  draft.setDependency(draft.items[1]!, "a", true);
  expect(draft.edited).toBe(false);
});

test("edits make the plan: lists from their lines, removed items leave no dependency, added ones a fresh id", () => {
  const draft = new PlanDraft(proposed(), ["w1", "w2"]);
  draft.items[0]!.instructions = "Write a with a lexer";
  draft.items[0]!.assigneeMemberId = "w2";
  draft.items[1]!.completionCriteria = "  It parses \n\n It lexes";
  expect(draft.edited).toBe(true);
  draft.add();
  draft.add();
  expect(draft.items.map((entry) => [entry.id, entry.assigneeMemberId])).toEqual([
    ["a", "w2"],
    ["b", "w1"],
    ["item-3", "w1"],
    ["item-4", "w1"],
  ]);
  draft.setDependency(draft.items[3]!, "a", true);
  draft.remove(draft.items[0]!.key);
  draft.remove(draft.items[1]!.key);
  draft.add();
  const plan = draft.toPlan();
  expect(plan.items.map((entry) => [entry.id, entry.dependsOn])).toEqual([
    ["b", []],
    ["item-4", []],
    ["item-3", []],
  ]);
  expect(plan.items[0]!.completionCriteria).toEqual(["It parses", "It lexes"]);
  expect(entriesOf("x\n y ", [])).toEqual(["x", "y"]);
});

test("approval sends the edit, or nothing when the plan is untouched; a refused edit is kept with the refusal's words", async () => {
  const members = [
    { id: "lead", name: "Lead", role: "orchestrator", enabled: true },
    { id: "w1", name: "Worker 1", role: "worker", enabled: true },
    { id: "w2", name: "Worker 2", role: "worker", enabled: false },
  ];
  const projects = new FakeDocument();
  const proposing = (plan: TeamPlan) =>
    (projects.snapshot = { teamRuns: [{ ...run("awaiting-approval"), id: "run", plan, team: { members } }] } as unknown as DesktopSnapshot);
  proposing(proposed());
  const sent: (TeamPlan | null)[] = [];
  const refusals: string[] = [];
  const api = {
    approvePlan: async (_run: string, plan: TeamPlan | null) => {
      sent.push(plan);
      const refusal = refusals.shift();
      if (refusal) throw new CommandFailure("phase_seven_approve_team_plan", { code: "INVALID_ARGUMENT", message: refusal });
      return projects.snapshot;
    },
  } as unknown as typeof teamsApi;
  const document = Object.assign(projects.store, { apply: (snapshot: DesktopSnapshot) => (projects.snapshot = snapshot) });
  const view = new TeamRunState("run", { teams: new TeamsStore({ document: document, api }), document: document });
  expect(view.workers.map((worker) => worker.id)).toEqual(["w1"]);

  view.editPlan();
  await view.approvePlan();
  expect(sent).toEqual([null]);
  expect(view.draft).toBeNull();

  view.editPlan();
  view.draft!.items[0]!.instructions = "x";
  refusals.push('The agent request is invalid. Work item 1 (id "a"): the instructions must be 3 to 12,000 bytes.');
  await view.approvePlan();
  expect(sent[1]!.items[0]!.instructions).toBe("x");
  expect(view.refusal).toBe('The agent request is invalid. Work item 1 (id "a"): the instructions must be 3 to 12,000 bytes.');
  expect(view.draft!.items[0]!.instructions).toBe("x");

  view.draft!.items[0]!.instructions = "Write a with a lexer";
  await view.approvePlan();
  expect(sent[2]!.items[0]!.instructions).toBe("Write a with a lexer");
  expect(view.refusal).toBeNull();
  expect(view.draft).toBeNull();

  // Edits of a plan the run no longer proposes are not shown over the new one.
  view.editPlan();
  view.draft!.summary = "Mine";
  proposing({ ...proposed(), summary: "Revised elsewhere" });
  expect(view.draft).toBeNull();
});
