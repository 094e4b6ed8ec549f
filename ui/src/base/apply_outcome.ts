// An apply's or undo's outcome in one line, naming the files that conflicted
// (a reply names them as paths, or as records with a path).

import { counted } from "./counts";

// A line, not a list: past this many the rest are counted.
const NAMED = 10;

function conflictPaths(conflicts: unknown): string[] {
  if (!Array.isArray(conflicts)) return [];
  return conflicts.flatMap((conflict: unknown) => {
    if (typeof conflict === "string") return [conflict];
    const path = conflict && typeof conflict === "object" ? (conflict as Record<string, unknown>).path : undefined;
    return typeof path === "string" ? [path] : [];
  });
}

export function outcomeText(outcome: string, conflicts: unknown): string {
  const paths = conflictPaths(conflicts);
  if (!paths.length) return outcome;
  const named = paths.slice(0, NAMED).join(", ");
  const rest = paths.length > NAMED ? ` and ${paths.length - NAMED} more` : "";
  return `${outcome} (${counted(paths.length, "conflict")}: ${named}${rest})`;
}
