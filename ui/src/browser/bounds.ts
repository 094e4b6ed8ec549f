// Keeping a native view over its pane: where the view goes for the tab's
// viewport preset and the interface scale, the bounds as the view command
// applies them (each number rounded half away from zero and clamped to
// 0..16384, shown only when wider and taller than one pixel), and a sender
// that sends at most once a frame, never the same bounds twice in a row, and
// one call at a time.

import type { ViewBounds } from "./api";

export const MAX_COORDINATE = 16384;

/** The viewport presets a browser tab stores; none is responsive. */
export const VIEWPORTS = ["responsive", "desktop", "tablet", "mobile"] as const;
export type BrowserViewport = (typeof VIEWPORTS)[number];

/** Each fixed preset's page size, in the view's own pixels. */
export const VIEWPORT_SIZES: Record<Exclude<BrowserViewport, "responsive">, { width: number; height: number }> = {
  desktop: { width: 1280, height: 800 },
  tablet: { width: 768, height: 1024 },
  mobile: { width: 390, height: 844 },
};

/** The tab's stored preset; anything else is responsive. */
export function readViewport(stored: unknown): BrowserViewport {
  return (VIEWPORTS as readonly unknown[]).includes(stored) ? (stored as BrowserViewport) : "responsive";
}

/**
 * Where the view goes in the window. The surface's box is in the page's CSS
 * pixels; the window places views in its own device-independent pixels, which
 * are the CSS pixels times the interface scale. A responsive view fills the
 * surface; a preset has its own size, centred at the top of the surface and
 * cut to it where the pane is smaller.
 */
export function placeView(surface: ViewBounds, viewport: BrowserViewport, scale: number): ViewBounds {
  const factor = Number.isFinite(scale) && scale > 0 ? scale : 1;
  const area = {
    x: surface.x * factor,
    y: surface.y * factor,
    width: surface.width * factor,
    height: surface.height * factor,
    visible: surface.visible,
  };
  if (viewport === "responsive") return area;
  const size = VIEWPORT_SIZES[viewport];
  const width = Math.min(size.width, area.width);
  const height = Math.min(size.height, area.height);
  return { x: area.x + (area.width - width) / 2, y: area.y, width, height, visible: area.visible };
}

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
  return a !== null && b !== null && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height && a.visible === b.visible;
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
