// The one way a dialog holds the keyboard while it is open: focus starts
// inside it, Tab and Shift+Tab cycle through its controls, focus that strays
// behind the backdrop (a click, a script) is brought back, Escape closes it,
// and when it closes the focus goes to what its action opened, or back to
// the control that opened it. Only the topmost dialog acts, so a question
// asked over a form keeps the keys until it is answered.

import type { Action } from "svelte/action";
import { overlays } from "./overlays.svelte";

export interface ModalOptions {
  /** Closes the dialog (Escape). */
  onClose: () => void;
  /** The control focused on opening; else the first field, else the dialog itself. */
  initial?: () => HTMLElement | null | undefined;
  /** Where the focus goes after the dialog closes, when its action opened something; null gives it back to the opener. */
  returnTo?: () => HTMLElement | null | undefined;
}

const TABBABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type='hidden'])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "summary",
  "[tabindex]:not([tabindex='-1'])",
  "[contenteditable='true']",
].join(", ");

const open: HTMLElement[] = [];

/** The controls Tab reaches inside `root`, in document order: shown, and for radios only the checked one of a group (or the first when none is). */
export function tabbables(root: HTMLElement): HTMLElement[] {
  const found = [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (element) => element.tabIndex >= 0 && element.getClientRects().length > 0 && !element.closest("[inert]"),
  );
  return found.filter((element) => {
    if (!(element instanceof HTMLInputElement) || element.type !== "radio" || !element.name) return true;
    const group = found.filter((other) => other instanceof HTMLInputElement && other.type === "radio" && other.name === element.name) as HTMLInputElement[];
    const checked = group.find((radio) => radio.checked);
    return checked ? checked === element : group[0] === element;
  });
}

/** The next control for Tab (or Shift+Tab) at the dialog's edges, or null where the browser's own order stays inside. */
export function wrapTarget(controls: readonly HTMLElement[], current: Element | null, backwards: boolean): HTMLElement | null {
  if (!controls.length) return null;
  const first = controls[0]!;
  const last = controls[controls.length - 1]!;
  const index = current ? controls.indexOf(current as HTMLElement) : -1;
  if (index === -1) return backwards ? last : first;
  if (backwards && index === 0) return last;
  if (!backwards && index === controls.length - 1) return first;
  return null;
}

export const modal: Action<HTMLElement, ModalOptions> = (node, initialOptions) => {
  let options = initialOptions;
  const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
  const release = overlays.hold();
  open.push(node);
  const topmost = () => open[open.length - 1] === node;

  if (!node.hasAttribute("tabindex")) node.tabIndex = -1;
  // After the dialog's own controls are bound, which happens after the action starts.
  queueMicrotask(() => {
    if (node.isConnected && !node.contains(document.activeElement)) (options.initial?.() ?? tabbables(node)[0] ?? node).focus();
  });

  // Listened for on the document so that a key pressed while the focus is
  // nowhere (after a click on the backdrop) still reaches the dialog.
  function onKeydown(event: KeyboardEvent) {
    if (!topmost() || event.defaultPrevented) return;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      options.onClose();
      return;
    }
    if (event.key !== "Tab") return;
    const target = wrapTarget(tabbables(node), document.activeElement, event.shiftKey);
    if (target) {
      event.preventDefault();
      target.focus();
    }
  }

  // Focus that lands behind the dialog comes back to its first control. Not
  // at once: a dialog that closes and then focuses what its action opened is
  // gone from the page by the next microtask, and keeps its hands off.
  function onFocusIn(event: FocusEvent) {
    if (!(event.target instanceof Node) || node.contains(event.target)) return;
    queueMicrotask(() => {
      if (!node.isConnected || !topmost() || node.contains(document.activeElement)) return;
      (tabbables(node)[0] ?? node).focus();
    });
  }

  document.addEventListener("keydown", onKeydown);
  document.addEventListener("focusin", onFocusIn);

  return {
    update(next) {
      options = next;
    },
    destroy() {
      document.removeEventListener("keydown", onKeydown);
      document.removeEventListener("focusin", onFocusIn);
      open.splice(open.indexOf(node), 1);
      release();
      const returnTo = options.returnTo;
      // What the action opened is drawn after the dialog is gone; the focus
      // moves only when nothing else took it in between.
      requestAnimationFrame(() => {
        const active = document.activeElement;
        if (active && active !== document.body && active.isConnected) return;
        const target = returnTo?.() ?? (opener?.isConnected ? opener : null);
        target?.focus();
      });
    },
  };
};

/** The tab the workspace area shows in its focused pane (marked by the pane), for a dialog whose action opened it. */
export const currentTabControl = (): HTMLElement | null => document.querySelector<HTMLElement>("[data-current-tab]");
