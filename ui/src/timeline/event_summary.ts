// What a history row says: the event's own summary, and for an apply of a
// run's changes its outcome in words, since an apply stopped by a conflict
// is recorded under the same summary as one that changed the workspace.

import type { TimelineEvent } from "./api";

const FILES_SHOWN = 3;

export function eventSummary(event: Pick<TimelineEvent, "type" | "summary" | "payload">): string {
  if (event.type !== "agent.run.applied") return event.summary;
  const status = event.payload.status;
  if (typeof status !== "string" || !status) return event.summary;
  const files = Array.isArray(event.payload.files) ? event.payload.files.filter((file): file is string => typeof file === "string") : [];
  const more = files.length > FILES_SHOWN ? ` and ${files.length - FILES_SHOWN} more` : "";
  const named = `${files.slice(0, FILES_SHOWN).join(", ")}${more}`;
  // The stored event keeps its summary for every outcome: the row says what happened.
  if (status === "conflicts") return files.length ? `Apply stopped: conflicts in ${named}` : "Apply stopped: conflicts";
  if (status === "empty") return "Apply changed nothing: the run had no changes to apply";
  if (status === "applied") return files.length ? `${event.summary}, with conflicts in ${named}` : event.summary;
  return `${event.summary} · ${status}${files.length ? `: ${named}` : ""}`;
}
