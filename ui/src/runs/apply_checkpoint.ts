// Which apply of a run's changes a workspace checkpoint was taken before:
// the apply labels it with the first eight characters of the run's id.

import type { AgentRun, AgentTask } from "./api";

const BEFORE_APPLYING_RUN = /^Before applying agent run ([0-9a-f]{8})$/;

export interface CheckpointRun {
  run: AgentRun;
  task: AgentTask;
}

export function runOfCheckpoint(label: string, tasks: readonly AgentTask[]): CheckpointRun | null {
  const prefix = BEFORE_APPLYING_RUN.exec(label)?.[1];
  if (!prefix) return null;
  for (const task of tasks) {
    const run = task.runs.find((candidate) => candidate.id.startsWith(prefix));
    if (run) return { run, task };
  }
  return null;
}

/** "claude's run of “Fix the login”", the prompt cut to its first line and 60 characters. */
export function checkpointRunText({ run, task }: CheckpointRun): string {
  const firstLine = task.prompt.trim().split("\n")[0] ?? "";
  const prompt = firstLine.length > 60 ? `${firstLine.slice(0, 59)}…` : firstLine;
  return `${run.agent}'s run of “${prompt}”`;
}
