// Where a picked element can go: only the runs and threads of the workspace
// that would take it now. A run takes a picture only once its process has
// ended and it can be reopened in its worktree; a thread takes a message
// while it is neither archived nor busy with a turn. Runs that a team run
// started belong to that team run and are not offered.

import type { AgentTask } from "../runs/api";
import { ownTasks, runRefusal } from "../runs/rules";
import type { WorkspaceThread } from "../threads/api";

export interface DesignTarget {
  key: string;
  kind: "run" | "thread";
  id: string;
  label: string;
}

const BUSY_THREAD = new Set(["starting", "running", "waiting-input", "archived"]);

function short(text: string, max: number): string {
  const line = text.trim().split("\n")[0] ?? "";
  return line.length > max ? `${line.slice(0, max - 1)}…` : line;
}

export function designTargets(workspaceId: string, tasks: AgentTask[], threads: WorkspaceThread[]): DesignTarget[] {
  const threadTargets = threads
    .filter((thread) => thread.workspaceId === workspaceId && thread.archivedAt === null && !BUSY_THREAD.has(thread.status))
    .map((thread) => ({
      key: `thread:${thread.id}`,
      kind: "thread" as const,
      id: thread.id,
      label: `Thread: ${short(thread.title, 60) || "Untitled thread"}`,
    }));
  const runTargets = ownTasks(tasks)
    .filter((task) => task.workspaceId === workspaceId)
    .flatMap((task) =>
      task.runs
        .filter((run) => run.status !== "preparing" && run.status !== "running" && runRefusal(run, "reply") === null)
        .map((run) => ({
          key: `run:${run.id}`,
          kind: "run" as const,
          id: run.id,
          label: `Run: ${run.agent} · ${short(task.prompt, 60)} (${run.status})`,
        })),
    );
  return [...threadTargets, ...runTargets];
}
