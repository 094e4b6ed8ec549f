// Work that the window does ahead, when it has nothing else to do: after the
// next frame is drawn, in the page's idle time where it has that, so that it
// never delays what is being shown.

const IDLE_FALLBACK_MS = 300;
const IDLE_LIMIT_MS = 3000;

/** Runs `task` once the page is idle after its next frame; returns what cancels it. */
export function whenIdle(task: () => void): () => void {
  let cancelled = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let idle: number | undefined;
  const run = () => {
    if (!cancelled) task();
  };
  const frame = requestAnimationFrame(() => {
    if (cancelled) return;
    if (typeof requestIdleCallback === "function") idle = requestIdleCallback(run, { timeout: IDLE_LIMIT_MS });
    else timer = setTimeout(run, IDLE_FALLBACK_MS);
  });
  return () => {
    cancelled = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    if (idle !== undefined) cancelIdleCallback(idle);
  };
}

// A window that draws no frames (hidden) still gets the work done.
const FRAME_FALLBACK_MS = 100;

/**
 * Runs `task` just after the next frame is drawn (after a moment when the
 * window draws none), so that a long piece of work cut into such steps lets
 * a frame be drawn between any two; returns what cancels it.
 */
export function afterNextFrame(task: () => void): () => void {
  let state: "waiting" | "queued" | "over" = "waiting";
  let timer: ReturnType<typeof setTimeout> | undefined;
  const queue = () => {
    if (state !== "waiting") return;
    state = "queued";
    clearTimeout(fallback);
    timer = setTimeout(() => {
      if (state !== "queued") return;
      state = "over";
      task();
    }, 0);
  };
  const frame = requestAnimationFrame(queue);
  const fallback = setTimeout(queue, FRAME_FALLBACK_MS);
  return () => {
    state = "over";
    cancelAnimationFrame(frame);
    clearTimeout(fallback);
    clearTimeout(timer);
  };
}
