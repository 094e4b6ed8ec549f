import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FirstScreen } from "../../src/base/first_screen.svelte";

// A piece of the first screen that ends when the test says.
function piece() {
  let end: () => void = () => {};
  const promise = new Promise<void>((done) => (end = done));
  return { promise, end };
}

describe("the first screen", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    // Frames every 16 ms; without requestIdleCallback the idle moment follows a frame by a timer.
    vi.stubGlobal("requestAnimationFrame", (callback: () => void) => setTimeout(callback, 16));
    vi.stubGlobal("cancelAnimationFrame", (handle: ReturnType<typeof setTimeout>) => clearTimeout(handle));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  test("a terminal whose view is fetched slowly settles it, not the pause of a page without one", async () => {
    const screen = new FirstScreen();
    screen.wait();
    const snapshot = piece();
    const view = piece();
    void screen.underWay(snapshot.promise);
    await vi.advanceTimersByTimeAsync(1000);
    snapshot.end();
    // The workspace's tab is shown: its view is fetched, on a loaded machine for seconds.
    void screen.underWay(view.promise);
    await vi.advanceTimersByTimeAsync(6000);
    expect(screen.settled).toBe(false);
    view.end();
    screen.expectTerminal();
    await vi.advanceTimersByTimeAsync(5000);
    expect(screen.settled).toBe(false);
    // The terminal's idle moment.
    screen.settle();
    expect(screen.settled).toBe(true);
  });

  test("a page without a terminal settles a moment after it was idle with nothing under way", async () => {
    const screen = new FirstScreen();
    screen.wait();
    const view = piece();
    void screen.underWay(view.promise);
    await vi.advanceTimersByTimeAsync(4000);
    expect(screen.settled).toBe(false);
    view.end();
    await vi.advanceTimersByTimeAsync(2000);
    expect(screen.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(screen.settled).toBe(true);
  });

  test("a piece that begins during the pause starts it again", async () => {
    const screen = new FirstScreen();
    screen.wait();
    await vi.advanceTimersByTimeAsync(2000);
    const view = piece();
    void screen.underWay(view.promise);
    view.end();
    await vi.advanceTimersByTimeAsync(1500);
    expect(screen.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(screen.settled).toBe(true);
  });

  test("a terminal that never draws holds it only for a while after it began to open", async () => {
    const screen = new FirstScreen();
    screen.wait();
    const view = piece();
    void screen.underWay(view.promise);
    await vi.advanceTimersByTimeAsync(8000);
    view.end();
    screen.expectTerminal();
    await vi.advanceTimersByTimeAsync(9000);
    expect(screen.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(screen.settled).toBe(true);
  });

  test("a view that fails to load ends its part as one that loads", async () => {
    const screen = new FirstScreen();
    screen.wait();
    const failed = Promise.reject(new Error("no network"));
    await expect(screen.underWay(failed)).rejects.toThrow("no network");
    await vi.advanceTimersByTimeAsync(3500);
    expect(screen.settled).toBe(true);
  });
});
