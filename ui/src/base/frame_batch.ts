// Updates that come faster than the window draws, gathered by key and
// handed over together once a frame (or after `fallbackMs` when the window
// draws no frames): a stream of hundreds of updates a second redraws its
// view once a frame. Input goes first: the frame that draws a key, a click
// or typed text is the input's own, and the updates follow right after it
// is drawn, the moment furthest from the next key; while the user keeps
// typing they wait for the next key's frame, at most TYPING_WAIT_MS, so that
// a streaming view's redraw seldom stands between a key and the frame that
// shows it.

/** When the page last took a key, a click or typed text (the page's clock). */
export const lastInput = { at: -Infinity };
if (typeof window !== "undefined" && typeof window.addEventListener === "function")
  for (const type of ["keydown", "beforeinput", "pointerdown"])
    window.addEventListener(type, () => void (lastInput.at = performance.now()), { capture: true, passive: true });

/** How long after the last input the user counts as typing. */
export const TYPING_MS = 400;
/** How long gathered updates wait for the next key's frame while the user types. */
export const TYPING_WAIT_MS = 50;
// An input this recent is drawn by the frame at hand.
const FRAME_MS = 20;

export class FrameBatch<T> {
  private pending = new Map<string, T[]>();
  private scheduled = false;
  private gatheringSince = 0;
  private fallback: ReturnType<typeof setTimeout> | undefined;
  // The input whose frame the updates last followed.
  private followed = -Infinity;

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
    // While frames come, one of them hands the updates over well before it,
    // and the fallback goes with them: it never hands over a later gathering.
    this.fallback = setTimeout(() => this.flush(), this.fallbackMs);
  }

  /** Hands over what is gathered now. */
  flush(): void {
    if (!this.scheduled) return;
    this.scheduled = false;
    clearTimeout(this.fallback);
    const batch = this.pending;
    this.pending = new Map();
    this.apply(batch);
  }

  private onFrame(): void {
    if (!this.scheduled) return;
    const now = performance.now();
    const input = this.inputAt();
    const sinceInput = now - input;
    if (sinceInput < FRAME_MS && this.followed !== input) {
      // This frame draws an input: the updates follow once it is drawn (the
      // frame's callbacks and the tasks they start go first), the moment
      // furthest from the next key.
      this.followed = input;
      return void setTimeout(() => setTimeout(() => this.flush(), 0), 0);
    }
    // While the user types, the updates wait for the next key's frame, or at most TYPING_WAIT_MS.
    if (sinceInput < TYPING_MS && now - this.gatheringSince < TYPING_WAIT_MS) return void requestAnimationFrame(() => this.onFrame());
    this.flush();
  }
}
