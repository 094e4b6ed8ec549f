import { expect, test } from "vitest";
import type { Routine } from "../../src/plugins/api";
import type { AgentTask } from "../../src/runs/api";
import { TARGET_KIND_NAMES, TARGET_KINDS } from "../../src/skills/api";
import { bindingTargets, withBoundTargets, type TargetSources } from "../../src/skills/targets";
import type { TeamRun } from "../../src/teams/api";
import type { TerminalSnapshot } from "../../src/terminals/api";
import type { WorkspaceThread } from "../../src/threads/api";

const sources: TargetSources = {
  tasks: [
    {
      id: "task-1",
      prompt: "Fix the flaky login test\nand more",
      workspaceId: "w1",
      teamRunId: null,
      runs: [
        { id: "run-a", agent: "codex" },
        { id: "run-b", agent: "claude" },
      ],
    } as unknown as AgentTask,
    // A team run's orchestrator task is reached through its team run, never on its own.
    {
      id: "task-team",
      prompt: "You are the fixed team orchestrator",
      workspaceId: "w1",
      teamRunId: "team-run-1",
      runs: [{ id: "run-team", agent: "codex" }],
    } as unknown as AgentTask,
  ],
  teamRuns: [{ id: "team-run-1", prompt: "Ship the release", team: { name: "Release crew" } } as unknown as TeamRun],
  threads: [
    { id: "thread-1", title: "Refactor storage", workspaceId: "w1" } as unknown as WorkspaceThread,
    { id: "thread-2", title: " ", workspaceId: "w2" } as unknown as WorkspaceThread,
  ],
  routines: [{ id: "routine-1", name: "Nightly notes" } as unknown as Routine],
  terminals: [{ id: "term-1", name: "bash", workspaceId: "w2" } as unknown as TerminalSnapshot],
  workspaceName: (id) => ({ w1: "api", w2: "web" })[id] ?? id,
};

test.each([
  ["task", [{ id: "task-1", label: "Fix the flaky login test (api)" }]],
  // An agent target is a run, never an agent program's name.
  [
    "agent",
    [
      { id: "run-a", label: "codex run of “Fix the flaky login test” (api)" },
      { id: "run-b", label: "claude run of “Fix the flaky login test” (api)" },
    ],
  ],
  ["swarm", [{ id: "team-run-1", label: "Release crew: Ship the release" }]],
  [
    "thread",
    [
      { id: "thread-1", label: "Refactor storage (api)" },
      { id: "thread-2", label: "Untitled thread (web)" },
    ],
  ],
  ["routine", [{ id: "routine-1", label: "Nightly notes" }]],
  ["terminal", [{ id: "term-1", label: "bash (web)" }]],
  ["workspace-preset", null],
] as const)("%s targets are listed from their store", (kind, expected) => {
  expect(bindingTargets(kind, sources)).toEqual(expected);
});

test("targets that hold assignments but are gone stay choosable, once each", () => {
  const listed = [{ id: "routine-1", label: "Nightly notes" }];
  expect(withBoundTargets(listed, ["routine-1", "old", "old"])).toEqual([...listed, { id: "old", label: "old (no longer listed)" }]);
});

test("each target kind has the name the rest of the page uses", () => {
  expect(TARGET_KINDS.map((kind) => TARGET_KIND_NAMES[kind])).toEqual(["task", "agent run", "team run", "thread", "routine", "terminal", "workspace preset"]);
});
