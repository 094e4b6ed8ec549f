// What lies over the page: dialogs, popovers, the palette and toasts. A native
// view (a browser tab's page) is painted above the whole document, so while
// anything lies over the page the views hide; they come back when the last
// overlay is gone.

import type { Action } from "svelte/action";

export class Overlays {
  private held = $state(0);

  /** True while at least one overlay is shown. */
  get shown(): boolean {
    return this.held > 0;
  }

  /** Counts an overlay as shown until the returned release is called (once). */
  hold(): () => void {
    this.held++;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.held--;
    };
  }
}

export const overlays = new Overlays();

/** Holds an overlay for as long as the element is in the page. */
export const overlay: Action<HTMLElement> = () => {
  const release = overlays.hold();
  return { destroy: release };
};

/** Holds an overlay while a disclosure that opens over the page (a `<details>` popover) is open. */
export const overlayWhenOpen: Action<HTMLDetailsElement> = (node) => {
  let release: (() => void) | null = null;
  const follow = () => {
    if (node.open && !release) release = overlays.hold();
    else if (!node.open && release) {
      release();
      release = null;
    }
  };
  follow();
  node.addEventListener("toggle", follow);
  return {
    destroy() {
      node.removeEventListener("toggle", follow);
      release?.();
    },
  };
};
