// Every task the document holds, by the name a user knows it by, for the
// workspace's task list and the palette. A team run's workers and its
// planner are stored as tasks whose prompt is the one the team wrote for the
// agent, and a routine's task carries the routine's policy after its prompt:
// such tasks are named by their team run's goal or their routine instead.

import type { AgentTask } from "./api";
import type { Routine, RoutineRun, TeamRun } from "../transport/wire.generated";

/** What a task can have been started by, as the stores hold them. */
export interface TaskOrigins {
  teamRuns: readonly TeamRun[];
  routines: readonly Routine[];
  routineRuns: readonly RoutineRun[];
}

export type TaskOrigin = "task" | "team" | "routine";

export interface ListedTask {
  task: AgentTask;
  /** The name shown and searched. */
  name: string;
  origin: TaskOrigin;
}

// The routine runner appends its policy to the routine's prompt with this.
const ROUTINE_POLICY = "\n\n[Quillmarrow routine policy: ";
// The team's worker prompt opens with this and holds the goal and the work item under these headings.
const TEAM_WORKER = "You are a worker in the Quillmarrow team ";
const GOAL_HEADING = "Overall goal:\n";
const ROLE_HEADING = "\n\nRole instructions:";
const ITEM_HEADING = "Team work item: ";

const firstLine = (text: string) => text.trim().split("\n")[0]?.trim() ?? "";

const joined = (goal: string, part: string | null) => (part ? `${goal} · ${part}` : goal);

/** The goal and work item a worker's prompt names, when the team run itself is not among those the document holds. */
function teamPromptParts(prompt: string): { goal: string; item: string | null } | null {
  if (!prompt.startsWith(TEAM_WORKER)) return null;
  const goalAt = prompt.indexOf(GOAL_HEADING);
  if (goalAt < 0) return null;
  const from = goalAt + GOAL_HEADING.length;
  const to = prompt.indexOf(ROLE_HEADING, from);
  const goal = firstLine(prompt.slice(from, to < 0 ? undefined : to));
  const itemAt = prompt.indexOf(ITEM_HEADING, to < 0 ? from : to);
  const item = itemAt < 0 ? null : firstLine(prompt.slice(itemAt + ITEM_HEADING.length)) || null;
  return goal ? { goal, item } : null;
}

function teamTaskName(task: AgentTask, origins: TaskOrigins): string {
  const run = origins.teamRuns.find((candidate) => candidate.id === task.teamRunId);
  if (run) {
    const goal = firstLine(run.prompt) || run.team.name;
    const runIds = new Set(task.runs.map((agentRun) => agentRun.id));
    const item = run.workItems.find((candidate) => candidate.agentRunId !== null && runIds.has(candidate.agentRunId));
    if (item) return joined(goal, firstLine(item.title) || null);
    const planning = run.orchestratorAgentRunId !== null && runIds.has(run.orchestratorAgentRunId);
    return joined(goal, planning ? "plan" : (teamPromptParts(task.prompt)?.item ?? null));
  }
  const parts = teamPromptParts(task.prompt);
  return parts ? joined(parts.goal, parts.item) : firstLine(task.prompt);
}

function routineTaskName(task: AgentTask, origins: TaskOrigins, routinePrompt: string): string {
  const launched = origins.routineRuns.find((run) => run.taskId === task.id);
  const routine =
    origins.routines.find((candidate) => candidate.id === launched?.routineId) ??
    origins.routines.find((candidate) => candidate.workspaceId === task.workspaceId && candidate.prompt.trim() === routinePrompt.trim());
  return routine?.name.trim() || firstLine(routinePrompt);
}

/** The name and origin of one task. */
export function listedTask(task: AgentTask, origins: TaskOrigins): ListedTask {
  if (task.teamRunId !== null) return { task, name: teamTaskName(task, origins) || "Team task", origin: "team" };
  const policyAt = task.prompt.indexOf(ROUTINE_POLICY);
  if (policyAt >= 0 || origins.routineRuns.some((run) => run.taskId === task.id)) {
    const name = routineTaskName(task, origins, policyAt >= 0 ? task.prompt.slice(0, policyAt) : task.prompt);
    return { task, name: name || "Routine task", origin: "routine" };
  }
  return { task, name: firstLine(task.prompt) || "Task", origin: "task" };
}

/** Every task, newest first, each with its name. */
export function listedTasks(tasks: readonly AgentTask[], origins: TaskOrigins): ListedTask[] {
  return tasks.map((task) => listedTask(task, origins)).sort((a, b) => b.task.createdAt.localeCompare(a.task.createdAt));
}

/** How many tasks, the newest of all workspaces, the document holds at most. */
export const DOCUMENT_TASKS = 500;

/** What a listed task is said to be, before its name. */
export const ORIGIN_LABEL: Record<TaskOrigin, string> = { task: "Task", team: "Team", routine: "Routine" };

/** The listed tasks whose name (or origin) holds every word of the query, in their order. */
export function searchTasks(listed: readonly ListedTask[], query: string): ListedTask[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return [...listed];
  return listed.filter((entry) => {
    const text = `${entry.name.toLowerCase()} ${ORIGIN_LABEL[entry.origin].toLowerCase()}`;
    return words.every((word) => text.includes(word));
  });
}
