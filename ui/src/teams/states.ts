// A team run's state as the user reads it: words, never the back end's
// hyphenated names.

import type { TeamRunStatus } from "./api";

const RUN_STATES: Record<TeamRunStatus, string> = {
  planning: "planning",
  "awaiting-approval": "waiting for your approval of the plan",
  executing: "working",
  integrating: "bringing the work together",
  synthesizing: "summing up the results",
  verifying: "checking the result",
  "awaiting-review": "waiting for your review",
  "ready-to-apply": "ready to apply",
  blocked: "blocked",
  completed: "completed",
  failed: "failed",
  cancelled: "cancelled",
};

/** The words for a run's state; a state this page does not know yet is spelt out from its name. */
export function teamRunStateText(status: string): string {
  return RUN_STATES[status as TeamRunStatus] ?? status.replace(/[-_]+/g, " ");
}
