// What a skill or plugin connection can be assigned to, listed from the
// stores that hold each kind of target, so that a target is chosen by what
// the user knows it as rather than by its id. The tasks and runs of a team
// run are its own workers' and orchestrator's: they are reached through the
// team run.

import type { Routine } from "../plugins/api";
import type { AgentTask } from "../runs/api";
import { ownTasks } from "../runs/rules";
import type { TeamRun } from "../teams/api";
import type { TerminalSnapshot } from "../terminals/api";
import type { WorkspaceThread } from "../threads/api";
import type { TargetKind } from "./api";

export interface BindingTarget {
  id: string;
  label: string;
}

export interface TargetSources {
  tasks: readonly AgentTask[];
  teamRuns: readonly TeamRun[];
  threads: readonly WorkspaceThread[];
  routines: readonly Routine[];
  terminals: readonly TerminalSnapshot[];
  workspaceName: (workspaceId: string) => string;
}

const clip = (text: string, length = 60) => {
  const line = text.trim().split("\n")[0] ?? "";
  return line.length > length ? `${line.slice(0, length - 1)}…` : line;
};

/**
 * The targets of one kind that the stores know, or null for a kind that no
 * store lists (a workspace preset is named by its id alone).
 */
export function bindingTargets(kind: TargetKind, sources: TargetSources): BindingTarget[] | null {
  const { workspaceName } = sources;
  switch (kind) {
    case "task":
      return ownTasks(sources.tasks).map((task) => ({ id: task.id, label: `${clip(task.prompt) || "Task"} (${workspaceName(task.workspaceId)})` }));
    case "agent":
      // An agent target is one agent run of a task.
      return ownTasks(sources.tasks).flatMap((task) =>
        task.runs.map((run) => ({ id: run.id, label: `${run.agent} run of “${clip(task.prompt, 40) || "a task"}” (${workspaceName(task.workspaceId)})` })),
      );
    case "swarm":
      return sources.teamRuns.map((run) => ({ id: run.id, label: `${run.team.name}: ${clip(run.prompt, 40)}` }));
    case "thread":
      return sources.threads.map((thread) => ({ id: thread.id, label: `${thread.title.trim() || "Untitled thread"} (${workspaceName(thread.workspaceId)})` }));
    case "routine":
      return sources.routines.map((routine) => ({ id: routine.id, label: routine.name }));
    case "terminal":
      return sources.terminals.map((terminal) => ({ id: terminal.id, label: `${terminal.name} (${workspaceName(terminal.workspaceId)})` }));
    case "workspace-preset":
      return null;
  }
}

/**
 * The listed targets, followed by those that hold assignments but are no
 * longer listed (removed since), so that their assignments can be cleared.
 */
export function withBoundTargets(listed: BindingTarget[], boundIds: readonly string[]): BindingTarget[] {
  const known = new Set(listed.map((target) => target.id));
  const gone = [...new Set(boundIds)].filter((id) => !known.has(id)).map((id) => ({ id, label: `${id} (no longer listed)` }));
  return [...listed, ...gone];
}
