// What a history row says: the event's own summary, and for an apply of a
// run's changes its outcome and files, since an apply stopped by a conflict
// is recorded under the same summary as one that changed the workspace.

import type { TimelineEvent } from "./api";

const FILES_SHOWN = 3;

export function eventSummary(event: Pick<TimelineEvent, "type" | "summary" | "payload">): string {
  if (event.type !== "agent.run.applied") return event.summary;
  const status = event.payload.status;
  if (typeof status !== "string" || !status) return event.summary;
  const files = Array.isArray(event.payload.files) ? event.payload.files.filter((file): file is string => typeof file === "string") : [];
  const more = files.length > FILES_SHOWN ? ` and ${files.length - FILES_SHOWN} more` : "";
  const listed = files.length ? `: ${files.slice(0, FILES_SHOWN).join(", ")}${more}` : "";
  return `${event.summary} · ${status}${listed}`;
}
