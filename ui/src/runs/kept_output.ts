// What a run's views say of the rows it no longer holds: a run keeps its
// newest output chunks and events (the back end's bounds), and the older
// ones are gone from the store as from the page, so nothing copies them.

import { RUN_EVENT_LIMIT, RUN_OUTPUT_LIMIT } from "./live_rows";

/** How many rows came before the first one kept (rows are numbered from 1 without gaps). */
export const notKept = (first: { sequence: number } | undefined): number => Math.max(0, (first?.sequence ?? 1) - 1);

const oldest = (count: number, one: string) => (count === 1 ? `The oldest ${one} of this run was` : `The oldest ${count} ${one}s of this run were`);

/** The raw output's note on the chunks not kept; empty when every chunk is. */
export function outputNotKeptNote(dropped: number): string {
  if (dropped <= 0) return "";
  return `${oldest(dropped, "output chunk")} not kept: a run keeps its newest ${RUN_OUTPUT_LIMIT} chunks, at most 4 MiB. “Copy all” copies what was kept.`;
}

/** What "Copy all" says it copied. */
export function copiedNote(dropped: number): string {
  if (dropped <= 0) return "The whole output was copied";
  return `The kept output was copied: ${oldest(dropped, "chunk").replace("The oldest", "the oldest")} not kept`;
}

/** The Events view's note on the events not kept; empty when every event is. */
export function eventsNotKeptNote(dropped: number): string {
  if (dropped <= 0) return "";
  return `${oldest(dropped, "event")} not kept: a run keeps its newest ${RUN_EVENT_LIMIT} events. History keeps only a short line for each finished tool call.`;
}
