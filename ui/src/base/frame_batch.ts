// Updates that come faster than the window draws, gathered by key and
// handed over together once a frame (or after `fallbackMs` when the window
// draws no frames): a stream of hundreds of updates a second redraws its
// view once a frame. Input goes first: the frame after a key, a click or
// typed text is the input's own, and while the user keeps typing the updates
// are handed over at most every TYPING_CADENCE_MS, in a frame with no input
// of its own, so that a streaming view's redraw seldom stands between a key
// and the frame that shows it.

/** When the page last took a key, a click or typed text (the page's clock). */
export const lastInput = { at: -Infinity };
if (typeof window !== "undefined" && typeof window.addEventListener === "function")
  for (const type of ["keydown", "beforeinput", "pointerdown"])
    window.addEventListener(type, () => void (lastInput.at = performance.now()), { capture: true, passive: true });

/** How long after the last input the user counts as typing. */
export const TYPING_MS = 400;
/** How often gathered updates are handed over while the user types. */
export const TYPING_CADENCE_MS = 25;
// However fast the input, updates wait no longer than this.
const LONGEST_WAIT_MS = 40;
// An input this recent is drawn by the frame at hand.
const FRAME_MS = 20;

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
    requestAnimationFrame(() => this.onFrame());
    // A hidden window draws no frames: the updates go after the fallback.
    // While frames come, one of them hands the updates over well before it.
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

  private onFrame(): void {
    if (!this.scheduled) return;
    const now = performance.now();
    const sinceInput = now - this.inputAt();
    const waited = now - this.gatheringSince;
    if (waited < LONGEST_WAIT_MS && (sinceInput < FRAME_MS || (sinceInput < TYPING_MS && waited < TYPING_CADENCE_MS)))
      return void requestAnimationFrame(() => this.onFrame());
    this.flush();
  }
}
