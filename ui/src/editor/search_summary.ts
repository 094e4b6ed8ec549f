// What a content search has found, and the sentence that says whether it is
// the whole answer.

import type { SearchHit } from "./api";

export interface SearchState {
  query: string;
  results: SearchHit[];
  status: "idle" | "running" | "completed" | "cancelled" | "error";
  truncated: boolean;
  error: string | null;
}

/** The sentence under a search's results: what it found and whether it is the whole answer. */
export function searchSummary(state: SearchState): string {
  const count = `${state.results.length} result${state.results.length === 1 ? "" : "s"}`;
  switch (state.status) {
    case "idle":
      return "";
    case "running":
      return `Searching… ${count} so far.`;
    case "cancelled":
      return `Search stopped: ${count} before it was stopped; there may be more.`;
    case "error":
      return `The search failed after ${count}: ${state.error ?? "no reason was given"}.`;
    case "completed":
      return state.truncated
        ? `The search stopped early at its limits (100 results, 5,000 files or 32 MiB read) after ${count}: these are not all the matches. Narrow the query to see the rest.`
        : `${count}; the whole workspace was searched.`;
  }
}
