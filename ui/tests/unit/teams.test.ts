import { expect, test } from "vitest";
import type { TeamDefinition, TeamMember } from "../../src/teams/api";
import { teamProblems, unfinishedRuns } from "../../src/teams/limits";
import { teamRunStateText } from "../../src/teams/states";

const member = (role: "orchestrator" | "worker", changes: Partial<TeamMember> = {}): TeamMember => ({
  agent: "codex",
  effort: null,
  enabled: true,
  id: `${role}-${Math.random()}`,
  instructions: "",
  model: null,
  name: role === "orchestrator" ? "Lead" : "Worker",
  pluginIds: [],
  providerId: null,
  role,
  rolePreset: role === "orchestrator" ? "orchestrator" : "generalist",
  skillIds: [],
  sortOrder: 0,
  ...changes,
});

const team = (changes: Partial<TeamDefinition> = {}, policy: Partial<TeamDefinition["policy"]> = {}): TeamDefinition => ({
  name: "Builders",
  description: "",
  workspaceId: "w1",
  github: null,
  members: [member("orchestrator"), member("worker")],
  policy: { autoDispatchValidPlans: false, maxConcurrentWorkers: 2, maxRevisionRounds: 1, maxWorkItems: 5, ...policy },
  ...changes,
});

test("a team inside every bound may be sent, at the bounds too", () => {
  expect(teamProblems(team())).toEqual([]);
  expect(teamProblems(team({}, { maxConcurrentWorkers: 4, maxWorkItems: 20, maxRevisionRounds: 0 }))).toEqual([]);
  expect(teamProblems(team({ name: ` ${"n".repeat(80)} ` }))).toEqual([]);
});

test.each([
  ["too many workers at once", team({}, { maxConcurrentWorkers: 5 }), "Workers at once must be 1 to 4 (now 5)."],
  ["no worker at once", team({}, { maxConcurrentWorkers: 0 }), "Workers at once must be 1 to 4 (now 0)."],
  ["too many work items", team({}, { maxWorkItems: 21 }), "Work items at most must be 1 to 20 (now 21)."],
  ["too many revision rounds", team({}, { maxRevisionRounds: 3 }), "Revision rounds must be 0 to 2 (now 3)."],
  ["a cleared number field", team({}, { maxRevisionRounds: null as unknown as number }), "Revision rounds must be 0 to 2 (now empty)."],
  ["a name of 81 bytes", team({ name: "é".repeat(40) + "x" }), "Name is longer than 80 bytes."],
  ["a blank name", team({ name: "  " }), "Name is empty."],
  [
    "an orchestrator on an agent that cannot lead",
    team({ members: [member("orchestrator", { agent: "copilot" }), member("worker")] }),
    "The orchestrator Lead must use codex, claude or opencode.",
  ],
  [
    "a worker on an agent without a command-line adapter",
    team({ members: [member("orchestrator"), member("worker", { agent: "gemini" })] }),
    "Worker uses gemini, which cannot work in a team.",
  ],
  ["no enabled worker", team({ members: [member("orchestrator"), member("worker", { enabled: false })] }), "At least one worker must be on."],
  [
    "two orchestrators",
    team({ members: [member("orchestrator"), member("orchestrator"), member("worker")] }),
    "Only one member may be the orchestrator (now 2).",
  ],
  ["ten members", team({ members: [member("orchestrator"), ...Array.from({ length: 9 }, () => member("worker"))] }), "A team has at most 9 members (now 10)."],
])("%s is named before sending", (_name, definition, problem) => {
  expect(teamProblems(definition)).toContain(problem);
});

test("only unfinished runs of the team hold its removal", () => {
  const runs = [
    { id: "a", teamId: "t", status: "executing" },
    { id: "b", teamId: "t", status: "completed" },
    { id: "c", teamId: "t", status: "failed" },
    { id: "d", teamId: "t", status: "cancelled" },
    { id: "e", teamId: "other", status: "planning" },
    { id: "f", teamId: "t", status: "awaiting-approval" },
  ];
  expect(unfinishedRuns(runs, "t").map((run) => run.id)).toEqual(["a", "f"]);
});

test("a run's state reads as words, a state the page does not know as well", () => {
  expect(teamRunStateText("awaiting-approval")).toBe("waiting for your approval of the plan");
  expect(teamRunStateText("ready-to-apply")).toBe("ready to apply");
  expect(teamRunStateText("awaiting-review")).toBe("waiting for your review");
  expect(teamRunStateText("executing")).toBe("working");
  expect(teamRunStateText("paused-by-host")).toBe("paused by host");
});
