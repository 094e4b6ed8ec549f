// The text of a history export: the events as JSON, or one markdown line each.

import type { TimelineExportFormat } from "../transport/wire.generated";
import type { TimelineEvent } from "./api";

export function exportContent(events: readonly TimelineEvent[], format: TimelineExportFormat): string {
  if (format === "json") return JSON.stringify(events);
  const lines = ["# Quillmarrow history", ""];
  for (const event of events) lines.push(`- ${event.occurredAt} · ${event.type} · ${event.summary.replace(/\n/g, " ")}`);
  return lines.join("\n") + "\n";
}
