// A run cut off when the application quit: the start's repair fails it with
// no exit code and adds one last event saying so. Its view says the same, and
// what can carry the work on: a reply resumes the agent's own session where
// the agent keeps one; otherwise only a retry starts it again.

import type { AgentContinuation } from "../transport/wire.generated";
import type { AgentRun } from "./api";
import { runRefusal } from "./rules";

export const STOPPED_BY_APPLICATION = "The application stopped before this run completed.";

export function stoppedByApplication(run: Pick<AgentRun, "status" | "events">): boolean {
  return run.status === "failed" && (run.events ?? []).some((event) => event.kind === "runtime" && event.payload.reason === "application-stopped");
}

export type AfterStop = "resume" | "retry";

/** Resume when the agent keeps a session and the run its files; retry otherwise. */
export function afterStop(run: AgentRun, continuation: AgentContinuation | undefined): AfterStop {
  return continuation === "native" && runRefusal(run, "reply") === null ? "resume" : "retry";
}

export const AFTER_STOP_ADVICE: Record<AfterStop, string> = {
  resume: "The agent keeps its session: resume it with a reply, and it carries on where it stopped; or retry the run from the start.",
  retry: "The agent cannot carry this session on: retry the run to start it again in a fresh worktree.",
};
