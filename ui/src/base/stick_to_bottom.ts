// A conversation follows its newest entry only while the reader is at the
// bottom: scrolling up (or the keys and wheel that start to) lets go, and
// scrolling back down to the end holds on again.

/** How close to the end, in pixels, still counts as at the bottom. */
export const BOTTOM_SLACK = 40;

export interface ScrollPlace {
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
}

/** Whether the view follows new entries after a scroll from `lastTop` to `place`. */
export function pinnedAfterScroll(pinned: boolean, place: ScrollPlace, lastTop: number): boolean {
  if (place.scrollHeight - place.scrollTop - place.clientHeight < BOTTOM_SLACK) return true;
  if (place.scrollTop < lastTop - 1) return false;
  return pinned;
}

/** Keys that move the view up, and so let go of the bottom before the scroll arrives. */
export const leavesBottom = (key: string) => key === "ArrowUp" || key === "PageUp" || key === "Home";
