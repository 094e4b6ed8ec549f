// Updates that come faster than the window draws, gathered by key and
// handed over together once a frame (or after `fallbackMs` when the window
// draws no frames): a stream of hundreds of updates a second redraws its
// view once a frame. Input goes first: when the user typed or clicked while
// updates gathered, the frame that draws it is left to that, and the updates
// follow in a task of their own right after it.

/** When the page last took a key, a click or typed text (the page's clock). */
export const lastInput = { at: -Infinity };
if (typeof window !== "undefined" && typeof window.addEventListener === "function")
  for (const type of ["keydown", "beforeinput", "pointerdown"])
    window.addEventListener(type, () => void (lastInput.at = performance.now()), { capture: true, passive: true });

export class FrameBatch<T> {
  private pending = new Map<string, T[]>();
  private scheduled = false;
  private gatheringSince = 0;

  constructor(
    private readonly apply: (batch: Map<string, T[]>) => void,
    private readonly fallbackMs = 100,
    private readonly inputAt: () => number = () => lastInput.at,
  ) {}

  add(key: string, item: T): void {
    const queued = this.pending.get(key);
    if (queued) queued.push(item);
    else this.pending.set(key, [item]);
    if (this.scheduled) return;
    this.scheduled = true;
    this.gatheringSince = performance.now();
    requestAnimationFrame(() => {
      if (this.inputAt() >= this.gatheringSince) setTimeout(() => this.flush(), 0);
      else this.flush();
    });
    setTimeout(() => this.flush(), this.fallbackMs);
  }

  /** Hands over what is gathered now. */
  flush(): void {
    if (!this.scheduled) return;
    this.scheduled = false;
    const batch = this.pending;
    this.pending = new Map();
    this.apply(batch);
  }
}
