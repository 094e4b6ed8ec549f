// The words for a run's checks: each check's outcome with its command, and
// the outcome of them all, always in words beside any colour.

import type { FoundryVerification } from "./api";

type Check = FoundryVerification["checks"][number];

const MARKS: Record<Check["status"], string> = {
  passed: "✓",
  failed: "✗",
  running: "…",
  "not-run": "–",
  stale: "–",
  cancelled: "–",
};

const seconds = (ms: number) => (ms < 1000 ? `${ms} ms` : `${(ms / 1000).toFixed(1)} s`);

/** "✓ Tests passed · npm run test · exit code 0 · 1.2 s" */
export function checkLine(check: Check): string {
  const parts = [`${MARKS[check.status]} ${check.label} ${check.status === "not-run" ? "not run" : check.status}`, check.command];
  if (check.exitCode !== null) parts.push(`exit code ${check.exitCode}`);
  if (check.durationMs !== null) parts.push(seconds(check.durationMs));
  if (!check.required) parts.push("optional");
  return parts.join(" · ");
}

/** "2 checks ran: 2 passed." or "2 checks ran: 1 passed, 1 failed." */
export function verificationHeading(verification: FoundryVerification): string {
  const checks = verification.checks;
  if (!checks.length) return `Checks: ${verification.status}.`;
  const count = (status: Check["status"]) => checks.filter((check) => check.status === status).length;
  const outcomes = (["passed", "failed", "running", "cancelled", "stale", "not-run"] as const)
    .filter((status) => count(status) > 0)
    .map((status) => `${count(status)} ${status === "not-run" ? "not run" : status}`);
  const stale = verification.status === "stale" ? " They were run on earlier changes: run them again." : "";
  return `${checks.length} ${checks.length === 1 ? "check" : "checks"} ran: ${outcomes.join(", ")}.${stale}`;
}

const STATE_SENTENCES: Record<FoundryVerification["status"], string> = {
  passed: "Its checks passed.",
  failed: "Its checks failed.",
  running: "Its checks are still running.",
  cancelled: "Its checks were cancelled.",
  stale: "Its checks were run on earlier changes.",
  "not-run": "Its checks were not run.",
};

/** Where a run's checks stand, as a sentence: "Its checks failed." */
export function checksState(verification: FoundryVerification | null): string {
  return verification ? STATE_SENTENCES[verification.status] : "Its checks were never run.";
}
