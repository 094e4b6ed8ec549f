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
