// Controls that toasts must never cover: a composer's Send sits at the
// bottom right of its view, where toasts appear, and a click meant for it
// landed on a toast. Each such control's box registers here; the toasts
// stand above the highest one that reaches into their column.

import type { Action } from "svelte/action";

const kept = new Set<HTMLElement>();

class Clearance {
  /** Raised whenever a kept box appears, goes or changes its size, so that the toasts measure again. */
  changes = $state(0);
}

export const clearance = new Clearance();

const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => clearance.changes++);

/** Keeps toasts off the element for as long as it is in the page. */
export const keepClear: Action<HTMLElement> = (node) => {
  kept.add(node);
  resized?.observe(node);
  clearance.changes++;
  return {
    destroy() {
      kept.delete(node);
      resized?.unobserve(node);
      clearance.changes++;
    },
  };
};

/**
 * How far above the window's bottom edge a column of toasts from `left` to
 * `right` must stand to leave every kept box shown there uncovered: at
 * least `least`, at most `most`.
 */
export function clearBottom(left: number, right: number, windowHeight: number, least: number, most: number): number {
  let bottom = least;
  for (const node of kept) {
    const box = node.getBoundingClientRect();
    if (box.width === 0 || box.height === 0 || box.right <= left || box.left >= right || box.top >= windowHeight) continue;
    bottom = Math.max(bottom, windowHeight - box.top + 8);
  }
  return Math.min(bottom, most);
}
