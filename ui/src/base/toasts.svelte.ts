// Toasts: failures with the command's own text, and finished background work.
// Every toast goes away by itself (a failure stays longer, to be read), the
// clocks stop while the pointer or the focus is on the toasts, and only the
// newest few are shown, so that toasts never cover the page's controls for
// long. Failures are also in the back end's log.

import { errorText } from "../transport/errors";

export interface Toast {
  id: number;
  kind: "error" | "info";
  title: string;
  detail: string;
}

export const INFO_MS = 6_000;
export const FAILURE_MS = 20_000;
export const MAX_SHOWN = 3;

interface Clock {
  remaining: number;
  started: number;
  handle: ReturnType<typeof setTimeout> | null;
}

export class Toasts {
  items = $state<Toast[]>([]);
  private next = 1;
  private clocks = new Map<number, Clock>();
  private paused = false;

  /** Shows a failure and returns its text (the error's own words). */
  failure(title: string, error: unknown): string {
    const detail = errorText(error);
    this.push({ kind: "error", title, detail }, FAILURE_MS);
    return detail;
  }

  info(title: string, detail = ""): void {
    this.push({ kind: "info", title, detail }, INFO_MS);
  }

  dismiss(id: number): void {
    const clock = this.clocks.get(id);
    if (clock?.handle) clearTimeout(clock.handle);
    this.clocks.delete(id);
    this.items = this.items.filter((toast) => toast.id !== id);
  }

  /** Stops every toast's clock (the user is reading or acting on one). */
  pause(): void {
    if (this.paused) return;
    this.paused = true;
    const now = Date.now();
    for (const clock of this.clocks.values()) {
      if (clock.handle) clearTimeout(clock.handle);
      clock.handle = null;
      clock.remaining = Math.max(0, clock.remaining - (now - clock.started));
    }
  }

  /** Starts the clocks again where they stopped. */
  resume(): void {
    if (!this.paused) return;
    this.paused = false;
    for (const [id, clock] of this.clocks) this.start(id, clock);
  }

  private start(id: number, clock: Clock): void {
    clock.started = Date.now();
    clock.handle = setTimeout(() => this.dismiss(id), clock.remaining);
  }

  private push(toast: Omit<Toast, "id">, lifetime: number): void {
    const id = this.next++;
    const clock: Clock = { remaining: lifetime, started: Date.now(), handle: null };
    this.clocks.set(id, clock);
    if (!this.paused) this.start(id, clock);
    this.items = [...this.items, { ...toast, id }];
    for (const old of this.items.slice(0, -MAX_SHOWN)) this.dismiss(old.id);
  }
}

export const toasts = new Toasts();
