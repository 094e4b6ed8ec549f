// The views of a run and the keys that reach them from anywhere in the
// window while the run's task is the tab in front: a task's review is one
// key away rather than some fifty Tabs through the window.

export type RunViewId = "events" | "output" | "files" | "review";

export interface RunViewChoice {
  id: RunViewId;
  label: string;
  /** The shortcut as the palette and `aria-keyshortcuts` write it. */
  shortcut: string;
  /** `KeyboardEvent.code` of the letter pressed with Alt. */
  code: string;
}

export const RUN_VIEWS: readonly RunViewChoice[] = [
  { id: "events", label: "Events", shortcut: "Alt+E", code: "KeyE" },
  { id: "output", label: "Raw output", shortcut: "Alt+O", code: "KeyO" },
  { id: "files", label: "Files", shortcut: "Alt+F", code: "KeyF" },
  { id: "review", label: "Review and apply", shortcut: "Alt+R", code: "KeyR" },
];

/** The view a key asks for: Alt with the view's letter and no other modifier. */
export function runViewForKey(event: Pick<KeyboardEvent, "altKey" | "ctrlKey" | "metaKey" | "shiftKey" | "code">): RunViewId | null {
  if (!event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return null;
  return RUN_VIEWS.find((choice) => choice.code === event.code)?.id ?? null;
}

/** True when `element` is drawn in the tab the workspace area shows in its focused pane. */
export function inCurrentTab(element: HTMLElement | undefined, currentTab: HTMLElement | null): boolean {
  if (!element || !currentTab || element.getClientRects().length === 0) return false;
  const panel = element.closest("[role='tabpanel'][id]");
  return panel !== null && panel.id === currentTab.getAttribute("aria-controls");
}
