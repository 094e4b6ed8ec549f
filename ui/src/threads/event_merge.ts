// How a thread's known events take a page of fresh ones: alone, so that the
// threads store, which every window loads, needs none of the conversation's
// folding.

import { bySequence, THREAD_EVENT_SEQUENCE } from "../base/ordering_keys";
import type { ThreadEvent } from "./api";

/** Merges fresh events into a list kept in sequence order, each sequence once. */
export function mergeEvents(known: ThreadEvent[], fresh: ThreadEvent[]): ThreadEvent[] {
  if (!fresh.length) return known;
  const last = known.length ? known[known.length - 1]!.sequence : THREAD_EVENT_SEQUENCE.none;
  const ordered = [...fresh].sort(bySequence(THREAD_EVENT_SEQUENCE));
  // The common case: every fresh event comes after the known ones.
  if (THREAD_EVENT_SEQUENCE.after(ordered[0]!.sequence, last)) {
    const out = known.slice();
    let previous = last;
    for (const event of ordered) if (THREAD_EVENT_SEQUENCE.after(event.sequence, previous)) (out.push(event), (previous = event.sequence));
    return out;
  }
  const bySequenceNumber = new Map(known.map((event) => [event.sequence, event]));
  for (const event of ordered) bySequenceNumber.set(event.sequence, event);
  return [...bySequenceNumber.values()].sort(bySequence(THREAD_EVENT_SEQUENCE));
}
