// How runs and threads tell the notices an agent program gives about itself
// from its work: a retry it makes on its own ("Agent reconnecting 3/10") and a
// line it printed about itself (a log line, a refusal), each with its level.
// Both views read the same stored event shapes.

interface NoticeEvent {
  kind: string;
  status: string | null;
  title: string | null;
  payload: Record<string, unknown>;
}

const RETRY_TITLE = "Agent reconnecting";
const DIAGNOSTIC_TITLE = "Agent diagnostic";

const count = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

/** A runtime event that says the agent retries by itself. */
export function isRetryEvent(event: NoticeEvent): boolean {
  return event.kind === "runtime" && (event.status === "retrying" || event.title === RETRY_TITLE);
}

/** A runtime event that carries a line the agent program printed about itself. */
export function isDiagnosticEvent(event: NoticeEvent): boolean {
  return event.kind === "runtime" && event.title === DIAGNOSTIC_TITLE;
}

export interface RetryAttempt {
  attempt: number | null;
  maxAttempts: number | null;
}

export function retryAttempt(event: NoticeEvent): RetryAttempt {
  return { attempt: count(event.payload.attempt), maxAttempts: count(event.payload.maxAttempts) };
}

/** "Agent reconnecting 3/10" when the retry says which attempt it is. */
export function retryHeading(retry: RetryAttempt): string {
  return retry.attempt !== null && retry.maxAttempts !== null ? `${RETRY_TITLE} ${retry.attempt}/${retry.maxAttempts}` : RETRY_TITLE;
}

export type DiagnosticLevel = "error" | "warning" | "info";

export function diagnosticLevel(status: string | null): DiagnosticLevel {
  return status === "error" || status === "failed" ? "error" : status === "warning" ? "warning" : "info";
}
