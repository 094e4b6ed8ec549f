// Keeping a native view over its pane: the bounds as the view command applies
// them (each number rounded half away from zero and clamped to 0..16384, shown
// only when wider and taller than one pixel), and a sender that sends at most
// once a frame, never the same bounds twice in a row, and one call at a time.

import type { ViewBounds } from "./api";

export const MAX_COORDINATE = 16384;

function applied(value: number): number {
  const rounded = Math.sign(value) * Math.round(Math.abs(value));
  return Math.min(MAX_COORDINATE, Math.max(0, rounded));
}

/** The bounds the command would apply; null when a number is not finite. */
export function normalizeBounds(bounds: ViewBounds): ViewBounds | null {
  const { x, y, width, height } = bounds;
  if (![x, y, width, height].every(Number.isFinite)) return null;
  const next = { x: applied(x), y: applied(y), width: applied(width), height: applied(height), visible: bounds.visible };
  next.visible = bounds.visible && next.width > 1 && next.height > 1;
  return next;
}

export function sameBounds(a: ViewBounds | null, b: ViewBounds | null): boolean {
  return (
    a !== null &&
    b !== null &&
    a.x === b.x &&
    a.y === b.y &&
    a.width === b.width &&
    a.height === b.height &&
    a.visible === b.visible
  );
}

export type FrameScheduler = (callback: () => void) => void;

export class BoundsSender {
  private latest: ViewBounds | null = null;
  private sent: ViewBounds | null = null;
  private scheduled = false;
  private inFlight = false;
  private current: Promise<unknown> | null = null;
  private readonly send: (bounds: ViewBounds) => Promise<unknown>;
  private readonly schedule: FrameScheduler;

  constructor(send: (bounds: ViewBounds) => Promise<unknown>, schedule: FrameScheduler) {
    this.send = send;
    this.schedule = schedule;
  }

  /** Takes the newest bounds; they are sent at the next frame unless they are what is in effect. */
  update(bounds: ViewBounds): void {
    const normalized = normalizeBounds(bounds);
    if (!normalized) return;
    this.latest = normalized;
    if (this.scheduled) return;
    this.scheduled = true;
    this.schedule(() => {
      this.scheduled = false;
      void this.flush();
    });
  }

  /**
   * Takes the newest bounds and sends them at once: for a caller that runs at
   * most once a frame already (a resize observer), so the view is not a frame late.
   */
  updateNow(bounds: ViewBounds): Promise<void> {
    const normalized = normalizeBounds(bounds);
    if (!normalized) return Promise.resolve();
    this.latest = normalized;
    return this.flush();
  }

  /** Sends the newest bounds now (a view that is hidden must not wait a frame). */
  async flush(): Promise<void> {
    if (this.inFlight) return;
    const next = this.latest;
    if (!next || sameBounds(next, this.sent)) return;
    this.inFlight = true;
    try {
      this.current = this.send(next);
      await this.current;
      this.sent = next;
    } catch {
      // A refused call leaves nothing in effect: the next bounds are sent again.
      this.sent = null;
    } finally {
      this.inFlight = false;
      this.current = null;
    }
    // Bounds that arrived meanwhile go out now.
    if (this.latest && !sameBounds(this.latest, this.sent) && this.latest !== next) void this.flush();
  }

  /** Resolves once no call is out (a view is destroyed only after its last placement). */
  async settled(): Promise<void> {
    while (this.current) await this.current.catch(() => undefined);
  }

  /** What was last applied, for tests and benchmarks. */
  get applied(): ViewBounds | null {
    return this.sent;
  }
}
