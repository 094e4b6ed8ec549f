// A run cut off when the application quit: the start's repair fails it with
// no exit code and adds one last event saying so. Its view says the same, and
// what can carry the work on: a reply resumes the agent's own session where
// the agent keeps one and had answered, or starts it afresh where it had not;
// otherwise only a retry starts it again.

import type { AgentContinuation } from "../transport/wire.generated";
import type { AgentRun } from "./api";
import { runRefusal } from "./rules";

export const STOPPED_BY_APPLICATION = "The application stopped before this run completed.";

export function stoppedByApplication(run: Pick<AgentRun, "status" | "events">): boolean {
  return run.status === "failed" && (run.events ?? []).some((event) => event.kind === "runtime" && event.payload.reason === "application-stopped");
}

export type AfterStop = "resume" | "afresh" | "retry";

// Events that say nothing from the agent: a run with only these was stopped before its agent answered.
const NOT_AN_ANSWER: ReadonlySet<string> = new Set(["runtime", "turn-started", "user-message"]);

/**
 * Whether the agent answered before the run stopped, as the back end judges
 * it when a reply comes: only then is there a session of the agent's to
 * carry on (events let go as too old were the agent's too).
 */
export function agentAnswered(run: Pick<AgentRun, "events">): boolean {
  const events = run.events ?? [];
  if (!events.length) return false;
  return events[0]!.sequence > 1 || events.some((event) => !NOT_AN_ANSWER.has(event.kind));
}

/**
 * Where the agent keeps a session and the run its files, a reply goes on:
 * it resumes the session when the agent had answered, else it starts the
 * agent afresh on the task in the same worktree. Otherwise only a retry.
 */
export function afterStop(run: AgentRun, continuation: AgentContinuation | undefined): AfterStop {
  if (continuation !== "native" || runRefusal(run, "reply") !== null) return "retry";
  return agentAnswered(run) ? "resume" : "afresh";
}

export const AFTER_STOP_ADVICE: Record<AfterStop, string> = {
  resume: "The agent keeps its session: resume it with a reply, and it carries on where it stopped; or retry the run from the start.",
  afresh:
    "The agent had not answered yet, so it has no session to carry on: a reply starts it afresh on the task, in this run's worktree, with your words; or retry the run from the start.",
  retry: "The agent cannot carry this session on: retry the run to start it again in a fresh worktree.",
};
