// What a content search has found, and the sentence that says whether it is
// the whole answer. The search gives one hit per file (its first matching
// line); how many lines of each file match is counted on the page from the
// file's text, so the sentence says both.

import type { SearchHit } from "./api";

export interface SearchState {
  query: string;
  results: SearchHit[];
  status: "idle" | "running" | "completed" | "cancelled" | "error";
  truncated: boolean;
  error: string | null;
}

/** A file's matching lines by its path: a count, or null where its text could not be read. Absent: not counted yet. */
export type LineCounts = ReadonlyMap<string, number | null>;

/**
 * How many lines of `content` hold `query`, by the search's rule (case
 * folded). A query of several lines counts each place it starts.
 */
export function matchingLines(content: string, query: string): number {
  const wanted = query.toLowerCase();
  if (!wanted) return 0;
  const text = content.toLowerCase();
  if (/[\r\n]/.test(wanted)) {
    let count = 0;
    for (let at = text.indexOf(wanted); at !== -1; at = text.indexOf(wanted, at + wanted.length)) count += 1;
    return count;
  }
  return text.split("\n").filter((line) => line.includes(wanted)).length;
}

const plural = (count: number, one: string, many: string) => `${count.toLocaleString("en")} ${count === 1 ? one : many}`;

/** "3 matching lines in 1 file", or the files alone while their lines are counted. */
export function foundText(results: readonly SearchHit[], counts: LineCounts = new Map()): string {
  const files = plural(results.length, "file", "files");
  if (!results.length) return "no file";
  let lines = 0;
  let unread = false;
  for (const hit of results) {
    const count = counts.get(hit.relativePath);
    if (count === undefined) return `${files} (counting their matching lines…)`;
    // A file the page could not read has at least the line the search found.
    if (count === null) unread = true;
    lines += Math.max(count ?? 1, 1);
  }
  return `${unread ? "at least " : ""}${plural(lines, "matching line", "matching lines")} in ${files}`;
}

/** The sentence under a search's results: what it found and whether it is the whole answer. */
export function searchSummary(state: SearchState, counts: LineCounts = new Map()): string {
  const found = foundText(state.results, counts);
  switch (state.status) {
    case "idle":
      return "";
    case "running":
      return `Searching… ${found} so far.`;
    case "cancelled":
      return `Search stopped: ${found} before it was stopped; there may be more.`;
    case "error":
      return `The search failed after ${found}: ${state.error ?? "no reason was given"}.`;
    case "completed":
      return state.truncated
        ? `The search stopped early at its limits (100 files, 5,000 files examined or 32 MiB read) after ${found}: these are not all the matches. Narrow the query to see the rest.`
        : `${found}; the whole workspace was searched.`;
  }
}
