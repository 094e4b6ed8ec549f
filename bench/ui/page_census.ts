// What a page holds and runs that may grow with its life, counted from the
// moment `startCensus` is called (what was there before is not seen): the
// listeners added and not removed, by what they listen on; the intervals
// running; the elements in the document; and how long the page spends in
// the events the window hands it.
import type { Browser } from "../../ui/tests/e2e/harness";

interface CensusState {
  targets: Set<WeakRef<EventTarget>>;
  byTarget: WeakMap<EventTarget, Map<string, Set<unknown>>>;
  intervals: Set<number>;
  timeouts: number;
  frames: number;
  eventCalls: number;
  eventMessages: number;
  eventMs: number;
  since: number;
}

/** Starts counting in the page; a second call starts the clocks anew and keeps the counts of what is held. */
export async function startCensus(browser: Browser): Promise<void> {
  await browser.execute(() => {
    const w = window as unknown as { __census?: CensusState; __quillmarrowEvent?: (message: unknown) => void };
    if (w.__census) {
      Object.assign(w.__census, { timeouts: 0, frames: 0, eventCalls: 0, eventMessages: 0, eventMs: 0, since: performance.now() });
      return;
    }
    const census: CensusState = (w.__census = {
      targets: new Set(),
      byTarget: new WeakMap(),
      intervals: new Set(),
      timeouts: 0,
      frames: 0,
      eventCalls: 0,
      eventMessages: 0,
      eventMs: 0,
      since: performance.now(),
    });
    const prototype = EventTarget.prototype;
    const add = prototype.addEventListener;
    const remove = prototype.removeEventListener;
    const captureOf = (options: unknown) => (typeof options === "boolean" ? options : Boolean((options as { capture?: boolean } | undefined)?.capture));
    // By target (held weakly: a node the page let go of leaves the count when it is collected), then by type and phase.
    const byTarget = new WeakMap<EventTarget, Map<string, Set<unknown>>>();
    const forget = (target: EventTarget, key: string, listener: unknown) => {
      const keys = byTarget.get(target);
      keys?.get(key)?.delete(listener);
    };
    prototype.addEventListener = function (this: EventTarget, type: string, listener: unknown, options?: unknown) {
      const key = `${type}:${captureOf(options)}`;
      if (listener && !(options as { once?: boolean } | undefined)?.once) {
        let keys = byTarget.get(this);
        if (!keys) {
          byTarget.set(this, (keys = new Map()));
          census.targets.add(new WeakRef(this));
        }
        let listeners = keys.get(key);
        if (!listeners) keys.set(key, (listeners = new Set()));
        listeners.add(listener);
        const signal = (options as { signal?: AbortSignal } | undefined)?.signal;
        signal?.addEventListener("abort", () => forget(this, key, listener), { once: true });
      }
      return add.call(this, type, listener as EventListener, options as AddEventListenerOptions);
    } as typeof prototype.addEventListener;
    prototype.removeEventListener = function (this: EventTarget, type: string, listener: unknown, options?: unknown) {
      forget(this, `${type}:${captureOf(options)}`, listener);
      return remove.call(this, type, listener as EventListener, options as EventListenerOptions);
    } as typeof prototype.removeEventListener;
    census.byTarget = byTarget;
    const setInterval_ = window.setInterval.bind(window);
    const clearInterval_ = window.clearInterval.bind(window);
    window.setInterval = ((handler: TimerHandler, ms?: number, ...rest: unknown[]) => {
      const id = setInterval_(handler, ms, ...rest);
      census.intervals.add(id);
      return id;
    }) as typeof window.setInterval;
    window.clearInterval = ((id?: number) => {
      if (id !== undefined) census.intervals.delete(id);
      clearInterval_(id);
    }) as typeof window.clearInterval;
    const setTimeout_ = window.setTimeout.bind(window);
    window.setTimeout = ((handler: TimerHandler, ms?: number, ...rest: unknown[]) => {
      census.timeouts += 1;
      return setTimeout_(handler, ms, ...rest);
    }) as typeof window.setTimeout;
    const frame_ = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback: FrameRequestCallback) => {
      census.frames += 1;
      return frame_(callback);
    };
    // The window hands its events to this function; the page's own is kept and timed.
    const deliver = w.__quillmarrowEvent;
    if (deliver) {
      let open = false;
      w.__quillmarrowEvent = (message: unknown) => {
        const started = performance.now();
        try {
          deliver(message);
        } finally {
          census.eventMs += performance.now() - started;
          census.eventMessages += 1;
          if (!open) {
            open = true;
            census.eventCalls += 1;
            queueMicrotask(() => (open = false));
          }
        }
      };
    }
  });
}

export interface Census {
  elements: number;
  listeners: { window: number; document: number; connected: number; detached: number; other: number; byType: string };
  intervals: number;
  perSecond: { timeouts: number; frames: number; handOvers: number; events: number; eventMs: number };
}

/** What the page holds now, and what it ran per second since the census (re)started. */
export async function readCensus(browser: Browser): Promise<Census> {
  return browser.execute(() => {
    const census = (window as unknown as { __census: CensusState }).__census;
    const seconds = (performance.now() - census.since) / 1000;
    const listeners = { window: 0, document: 0, connected: 0, detached: 0, other: 0, byType: "" };
    const types = new Map<string, number>();
    for (const reference of census.targets) {
      const target = reference.deref();
      if (!target) {
        census.targets.delete(reference);
        continue;
      }
      for (const [key, held] of census.byTarget.get(target) ?? []) {
        const count = held.size;
        if (!count) continue;
        if (target === window) listeners.window += count;
        else if (target === document) listeners.document += count;
        else if (target instanceof Node) target.isConnected ? (listeners.connected += count) : (listeners.detached += count);
        else listeners.other += count;
        const name = `${target instanceof Node ? "node" : (target as object).constructor.name}:${key.slice(0, key.lastIndexOf(":"))}`;
        types.set(name, (types.get(name) ?? 0) + count);
      }
    }
    listeners.byType = [...types]
      .sort((a, b) => b[1] - a[1])
      .slice(0, 8)
      .map(([key, count]) => `${key} ${count}`)
      .join(", ");
    return {
      elements: document.getElementsByTagName("*").length,
      listeners,
      intervals: census.intervals.size,
      perSecond: {
        timeouts: census.timeouts / seconds,
        frames: census.frames / seconds,
        handOvers: census.eventCalls / seconds,
        events: census.eventMessages / seconds,
        eventMs: census.eventMs / seconds,
      },
    };
  });
}

export const describeCensus = (census: Census) =>
  `${census.elements} elements; listeners held since the census: window ${census.listeners.window}, document ${census.listeners.document}, ` +
  `elements in the document ${census.listeners.connected}, elements out of it ${census.listeners.detached}, other ${census.listeners.other} ` +
  `(${census.listeners.byType || "none"}); ${census.intervals} intervals running; per second: ${census.perSecond.timeouts.toFixed(0)} timeouts, ` +
  `${census.perSecond.frames.toFixed(0)} frame callbacks, ${census.perSecond.handOvers.toFixed(1)} hand-overs of ${census.perSecond.events.toFixed(0)} events ` +
  `taking ${census.perSecond.eventMs.toFixed(0)} ms`;
