// Which of a run's entries the events view shows. Following the newest (the
// reader at the end of the list), it shows the newest `count`, and while the
// run is active only as many as fill the view's height (`fill`, at least
// LIVE_FOLLOWING): a stream that brings dozens of entries a frame then draws
// what the reader sees, rather than a whole page anew each frame. Scrolled up, the view holds the entries
// in front of the reader: the window ends where it ended when the reader let
// go, and newer entries wait below it until the reader comes back to the end.

import { pageOfItems } from "./events";

/** How many entries the view shows at first, and adds each time earlier ones are asked for. */
export const PAGE = 30;
/** The fewest entries the view shows while it follows an active run. */
export const LIVE_FOLLOWING = 6;

export interface WindowRule {
  /** How many entries the reader asked for (a page, and more for each earlier page). */
  count: number;
  /** The key of the last entry shown when the reader let go of the end; null while following. */
  heldAt: string | null;
  /** The run is active: entries keep coming. */
  live: boolean;
  /** How many entries fill the view's height, as last measured. */
  fill?: number;
}

export interface EntryWindow<T> {
  shown: T[];
  /** Entries before the first shown. */
  hidden: number;
  /** Entries after the last shown (only while the reader holds a place). */
  newer: number;
  /** More came than `newer` counts: the held entries left the run's newest events. */
  more?: boolean;
}

/**
 * `heldEntries` are the entries that were in front of the reader when they
 * let go: a fast run keeps only its newest events, so the held ones may have
 * left `items` while the reader reads them, and they stay shown until the
 * reader comes back to the end.
 */
export function entryWindow<T extends { key: string }>(
  items: readonly T[],
  { count, heldAt, live, fill = 0 }: WindowRule,
  heldEntries: readonly T[] = [],
): EntryWindow<T> {
  const held = heldAt === null ? -1 : lastIndexOfKey(items, heldAt);
  // Every entry the run holds now came after the held ones.
  if (held < 0 && heldAt !== null && heldEntries.at(-1)?.key === heldAt) return { shown: [...heldEntries], hidden: 0, newer: items.length, more: true };
  // A held entry that is gone otherwise (another run, or the entries folded anew) lets the view follow again.
  if (held < 0) return { ...pageOfItems(items, live ? Math.min(count, Math.max(LIVE_FOLLOWING, fill)) : count), newer: 0 };
  const { shown, hidden } = pageOfItems(items.slice(0, held + 1), count);
  return { shown, hidden, newer: items.length - held - 1 };
}

/**
 * How many entries fill a view `height` high, from the height `shownHeight`
 * of the `shown` entries drawn in it, with two to spare.
 */
export function entriesToFill(height: number, shownHeight: number, shown: number): number {
  if (shown <= 0 || shownHeight <= 0) return 0;
  return Math.min(PAGE, Math.ceil(height / (shownHeight / shown)) + 2);
}

/**
 * The rule once the reader asks for earlier entries: the window holds its
 * last entry and grows by a page above those shown now.
 */
export function earlier<T extends { key: string }>(now: EntryWindow<T>, rule: WindowRule): WindowRule {
  return { ...rule, count: now.shown.length + PAGE, heldAt: rule.heldAt ?? now.shown.at(-1)?.key ?? null };
}

// Held entries are near the end: the search starts there.
function lastIndexOfKey(items: readonly { key: string }[], key: string): number {
  for (let index = items.length - 1; index >= 0; index--) if (items[index]!.key === key) return index;
  return -1;
}
