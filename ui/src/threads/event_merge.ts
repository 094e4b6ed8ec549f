// How a thread's known events take a page of fresh ones: alone, so that the
// threads store, which every window loads, needs none of the conversation's
// folding.

import type { ThreadEvent } from "./api";

/** Merges fresh events into a list kept in sequence order, each sequence once. */
export function mergeEvents(known: ThreadEvent[], fresh: ThreadEvent[]): ThreadEvent[] {
  if (!fresh.length) return known;
  const last = known.length ? known[known.length - 1]!.sequence : 0;
  const ordered = [...fresh].sort((a, b) => a.sequence - b.sequence);
  // The common case: every fresh event comes after the known ones.
  if (ordered[0]!.sequence > last) {
    const out = known.slice();
    let previous = last;
    for (const event of ordered) if (event.sequence > previous) (out.push(event), (previous = event.sequence));
    return out;
  }
  const bySequence = new Map(known.map((event) => [event.sequence, event]));
  for (const event of ordered) bySequence.set(event.sequence, event);
  return [...bySequence.values()].sort((a, b) => a.sequence - b.sequence);
}
