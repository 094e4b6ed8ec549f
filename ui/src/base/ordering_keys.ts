// The numbers by which the page orders what the back end sends, named once
// with their comparison, so that a store that orders by one says which.
//
// - The snapshot revision: the back end raises it before it tells anyone of
//   a change of what the snapshot shows, and each snapshot answer carries it
//   as its reading began. An answer of a lower revision than the one shown
//   is older and is dropped; one of the same revision is as new.
// - The run sequence: a run's output chunks, and apart from them its events,
//   are numbered from 1 without gaps, each row once.
// - The thread event sequence: a thread's events are numbered in the order
//   they were recorded, each event once.

/** An ordering key: ascending numbers, compared alike. */
export interface OrderingKey {
  /** What is known before any value of the key was seen: every value comes after it. */
  readonly none: number;
  /** Negative when `a` comes before `b`, positive when after, 0 when they are the same. */
  compare(a: number, b: number): number;
  /** True when `a` comes before `b`. */
  before(a: number, b: number): boolean;
  /** True when `a` comes after `b`. */
  after(a: number, b: number): boolean;
}

function ascending(none: number): OrderingKey {
  return {
    none,
    compare: (a, b) => (a < b ? -1 : a > b ? 1 : 0),
    before: (a, b) => a < b,
    after: (a, b) => a > b,
  };
}

export const SNAPSHOT_REVISION: OrderingKey = ascending(-Infinity);
export const RUN_SEQUENCE: OrderingKey & {
  /** The sequence of the row that follows `sequence` without a gap. */
  next(sequence: number): number;
} = { ...ascending(0), next: (sequence) => sequence + 1 };
export const THREAD_EVENT_SEQUENCE: OrderingKey = ascending(0);

/** Rows in the order of their `sequence` under `key`, for `Array.prototype.sort`. */
export function bySequence(key: OrderingKey): (a: { sequence: number }, b: { sequence: number }) => number {
  return (a, b) => key.compare(a.sequence, b.sequence);
}
