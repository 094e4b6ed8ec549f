// Which action a run or task takes in its state, the same rules the back end
// keeps; a refused action says why instead of being offered.

import type { AgentRun, AgentTask, RunStatus } from "./api";

export type RunAction = "reply" | "retry" | "hibernate" | "resume" | "cleanup" | "removeRun" | "apply" | "preview";
export type TaskAction = "cancel" | "removeTask";

const FINAL: RunStatus[] = ["completed", "failed", "cancelled"];
export const isFinal = (status: RunStatus) => FINAL.includes(status);
export const isActive = (status: RunStatus) => status === "queued" || status === "preparing" || status === "running";

/** Null when the run takes the action, else the reason it does not. */
export function runRefusal(run: AgentRun, action: RunAction): string | null {
  const finishedOrHibernated = run.status === "hibernated" || isFinal(run.status);
  switch (action) {
    case "reply":
      if (run.status === "preparing" || run.status === "running") return null;
      if (run.status === "queued") return "The run has not started yet.";
      if (run.status === "cancelled") return "A cancelled run takes no reply; retry it instead.";
      if (run.cleanedAt) return "The run's files were cleaned up, so it cannot continue.";
      if (!run.worktreePath) return "The run never started, so there is no session to continue.";
      return null;
    case "retry":
      return finishedOrHibernated ? null : "Only a finished or hibernated run can be retried.";
    case "hibernate":
      return isActive(run.status) ? null : "Only a queued or running run can be hibernated.";
    case "resume":
      if (run.status !== "hibernated") return "Only a hibernated run can be resumed.";
      return run.cleanedAt ? "The run's files were cleaned up, so it cannot resume." : null;
    case "cleanup":
      if (!finishedOrHibernated) return "Stop the run before cleaning up its files.";
      return run.cleanedAt ? "The run's files are already cleaned up." : null;
    case "removeRun":
      return finishedOrHibernated ? null : "Stop the run before removing it.";
    case "apply":
      if (run.appliedAt) return "The run's changes are already applied.";
      if (run.cleanedAt) return "The run's files were cleaned up.";
      return run.status === "completed" ? null : "Only a completed run can be applied.";
    case "preview":
      if (run.cleanedAt || !run.worktreePath) return "The run has no files to preview.";
      return null;
  }
}

/**
 * The task's state as its newest runs give it: a retry's run takes the place
 * of the run it retried, so the newest run of each agent counts, by the rule
 * the back end rolls a task's status up with. A task without runs keeps its
 * stored status, and a cancelled one stays cancelled once its runs ended.
 */
export function taskStatus(task: Pick<AgentTask, "status" | "runs">): AgentTask["status"] {
  const newest = new Map<string, RunStatus>();
  // The runs come in the order they were made.
  for (const run of task.runs) newest.set(run.agent, run.status);
  const statuses = [...newest.values()];
  if (!statuses.length) return task.status;
  if (statuses.some(isActive)) return "running";
  if (statuses.includes("hibernated")) return "hibernated";
  if (statuses.every((status) => status === "completed")) return "completed";
  if (statuses.every((status) => status === "cancelled")) return "cancelled";
  return task.status === "cancelled" ? "cancelled" : "failed";
}

export function taskRefusal(task: AgentTask, action: TaskAction): string | null {
  if (action === "cancel") return task.status === "queued" || task.status === "running" || task.status === "hibernated" ? null : "The task has already ended.";
  return null;
}

/** The run's state in words, with what it waits for. */
export function statusText(run: AgentRun): string {
  const words: Record<RunStatus, string> = {
    queued: "Queued",
    preparing: "Preparing",
    running: "Running",
    hibernated: "Hibernated",
    completed: "Completed",
    failed: "Failed",
    cancelled: "Cancelled",
  };
  let text = words[run.status];
  if (run.needsInput) text += ", waiting for your answer";
  if (run.appliedAt) text += ", applied";
  if (run.cleanedAt) text += ", cleaned up";
  return text;
}

/** The user's own tasks: those a team run started belong to that team run and are not offered on their own. */
export const ownTasks = (tasks: readonly AgentTask[]): AgentTask[] => tasks.filter((task) => task.teamRunId === null);
