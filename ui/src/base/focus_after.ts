// Where the focus goes after an action whose own control went away or was
// disabled (a form that closed, a button replaced by its question): the
// page's body is nowhere for a keyboard user, so the focus goes where the
// user goes next. What the action shows may be drawn a few frames later (a
// tab that a command's answer opens), so the target is looked for frame by
// frame for a while. A focus the user has put somewhere meanwhile stays.

/** True when the focus is nowhere a key press acts: the body, a removed element or a disabled control. */
export function focusLost(): boolean {
  const active = document.activeElement;
  if (!active || active === document.body || !active.isConnected) return true;
  return (active as HTMLButtonElement).disabled === true;
}

const FRAMES = 30;

/**
 * Focuses what `target` finds once it is drawn, if the focus is lost by then
 * or still on `from` (the control that acted, where its answer is elsewhere);
 * resolves whether it did.
 */
export function focusWhenLost(target: () => HTMLElement | null | undefined, from: Element | null = null, frames = FRAMES): Promise<boolean> {
  return new Promise((done) => {
    const look = (left: number) => {
      if (!focusLost() && (from === null || document.activeElement !== from)) return done(false);
      const element = target();
      if (element?.isConnected) {
        element.focus();
        return done(document.activeElement === element);
      }
      if (left <= 0) return done(false);
      requestAnimationFrame(() => look(left - 1));
    };
    requestAnimationFrame(() => look(frames));
  });
}
