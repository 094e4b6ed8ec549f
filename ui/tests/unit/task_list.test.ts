import { describe, expect, test } from "vitest";
import type { AgentTask } from "../../src/runs/api";
import { listedTask, listedTasks, searchTasks, type TaskOrigins } from "../../src/runs/task_list";
import type { Routine, RoutineRun, TeamRun } from "../../src/transport/wire.generated";

const task = (id: string, prompt: string, more: Partial<AgentTask> = {}): AgentTask =>
  ({
    id,
    prompt,
    workspaceId: "w1",
    teamRunId: null,
    createdAt: `2026-01-01T00:00:${id.padStart(2, "0")}Z`,
    status: "completed",
    runs: [],
    ...more,
  }) as AgentTask;

// The worker prompt as the team executor writes it.
const workerPrompt = (goal: string, item: string) =>
  `You are a worker in the Quillmarrow team "Crew". Implement only the approved assignment below in your isolated Git worktree.\n\nOverall goal:\n${goal}\n\nRole instructions:\nBe careful.\n\nTeam work item: ${item}\n\nDo it.\n\nCompletion criteria:\n- done`;

const routinePrompt = (prompt: string) => `${prompt}\n\n[Quillmarrow routine policy: Do not push.]`;

const teamRun = {
  id: "tr1",
  prompt: "Ship the release notes\nwith every change",
  team: { name: "Crew" },
  orchestratorAgentRunId: "plan-run",
  workItems: [{ id: "i1", title: "Write the changelog", agentRunId: "worker-run" }],
} as unknown as TeamRun;

const origins: TaskOrigins = {
  teamRuns: [teamRun],
  routines: [
    { id: "r1", name: "Nightly tidy", prompt: "Tidy the imports", workspaceId: "w1" } as Routine,
    { id: "r2", name: "Weekly audit", prompt: "Audit the dependencies", workspaceId: "w1" } as Routine,
  ],
  routineRuns: [{ id: "rr1", routineId: "r1", taskId: "20" } as RoutineRun],
};
const none: TaskOrigins = { teamRuns: [], routines: [], routineRuns: [] };

describe("task names", () => {
  test.each([
    ["a user's task by its prompt's first line", task("1", "  Fix the login\nand the tests"), origins, "task", "Fix the login"],
    ["an empty prompt", task("1", " "), origins, "task", "Task"],
    [
      "a team worker by its run's goal and work item",
      task("2", workerPrompt("Other", "Other"), { teamRunId: "tr1", runs: [{ id: "worker-run" }] as AgentTask["runs"] }),
      origins,
      "team",
      "Ship the release notes · Write the changelog",
    ],
    [
      "the team's planner by its goal",
      task("3", "You are the orchestrator…", { teamRunId: "tr1", runs: [{ id: "plan-run" }] as AgentTask["runs"] }),
      origins,
      "team",
      "Ship the release notes · plan",
    ],
    [
      "a worker whose team run is not in the document, by its prompt's goal and item",
      task("4", workerPrompt("Port the parser\nto Rust", "Move the lexer"), { teamRunId: "gone" }),
      none,
      "team",
      "Port the parser · Move the lexer",
    ],
    ["a routine's task by the routine its run names", task("20", routinePrompt("Changed since")), origins, "routine", "Nightly tidy"],
    ["a routine's task by the routine with its prompt", task("21", routinePrompt("Audit the dependencies")), origins, "routine", "Weekly audit"],
    [
      "a routine's task with no routine known, by its prompt without the policy",
      task("22", routinePrompt("Tidy the imports")),
      none,
      "routine",
      "Tidy the imports",
    ],
  ])("%s", (_case, given, known, origin, name) => {
    expect(listedTask(given, known)).toMatchObject({ origin, name });
  });

  test("an internal prompt is never the name", () => {
    const names = [
      task("2", workerPrompt("Goal", "Item"), { teamRunId: "tr1" }),
      task("4", workerPrompt("Goal", "Item"), { teamRunId: "gone" }),
      task("22", routinePrompt("Tidy")),
    ].map((given) => listedTask(given, none).name);
    for (const name of names) expect(name).not.toMatch(/You are a worker|routine policy/);
  });
});

describe("task search", () => {
  // Many tasks, the oldest first as a store may hold them: the list is newest first.
  const many = Array.from({ length: 45 }, (_, index) => task(String(index + 1), `Task number ${index + 1}`));
  const listed = listedTasks([...many, task("50", workerPrompt("Ship it", "Docs"), { teamRunId: "gone" })], origins);

  test("every task is listed, newest first", () => {
    expect(listed).toHaveLength(46);
    expect(listed[0]!.task.id).toBe("50");
    expect(listed.at(-1)!.name).toBe("Task number 1");
  });

  test("every word must match the name or the origin, in any case; an empty query keeps all", () => {
    expect(searchTasks(listed, "")).toHaveLength(46);
    expect(searchTasks(listed, "NUMBER 45").map((entry) => entry.task.id)).toEqual(["45"]);
    expect(searchTasks(listed, "number 1 ").at(-1)!.name).toBe("Task number 1");
    expect(searchTasks(listed, "team ship").map((entry) => entry.name)).toEqual(["Ship it · Docs"]);
    expect(searchTasks(listed, "worker")).toEqual([]);
    expect(searchTasks(listed, "nothing")).toEqual([]);
  });
});
