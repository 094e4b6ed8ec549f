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

// Wires the rules above to one scrolling element; `follow` after new content.
export class BottomFollower {
  pinned = true;
  private lastTop = 0;

  constructor(private readonly element: () => HTMLElement | null | undefined) {}

  onScroll(): void {
    const element = this.element();
    if (!element) return;
    this.pinned = pinnedAfterScroll(this.pinned, element, this.lastTop);
    this.lastTop = element.scrollTop;
  }

  // Reading back lets go at once, so that a streaming reply does not pull the view down again.
  onWheel(event: WheelEvent): void {
    if (event.deltaY < 0) this.letGo();
  }

  onKey(event: KeyboardEvent): void {
    if (leavesBottom(event.key)) this.letGo();
  }

  follow(): void {
    const element = this.element();
    if (element && this.pinned) element.scrollTop = element.scrollHeight;
  }

  private letGo(): void {
    const element = this.element();
    if (element && element.scrollHeight > element.clientHeight) this.pinned = false;
  }
}
