import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { listKey, onListKeydown } from "../../src/base/list_navigation";
import { Poller } from "../../src/base/poller";
import { leavesBottom, pinnedAfterScroll } from "../../src/base/stick_to_bottom";
import { attempt, attemptOr, settle } from "../../src/base/attempt";
import { toasts } from "../../src/base/toasts.svelte";
import { CommandFailure } from "../../src/transport/errors";

describe("list navigation", () => {
  test("keys over a list", () => {
    const cases: { key: string; selected: number; count: number; want: ReturnType<typeof listKey> }[] = [
      { key: "ArrowDown", selected: 0, count: 3, want: { kind: "select", index: 1 } },
      { key: "ArrowDown", selected: 2, count: 3, want: { kind: "select", index: 2 } },
      { key: "ArrowUp", selected: 2, count: 3, want: { kind: "select", index: 1 } },
      { key: "ArrowUp", selected: 0, count: 3, want: { kind: "select", index: 0 } },
      // An empty list keeps row 0, so the first rows that arrive start selected.
      { key: "ArrowDown", selected: 0, count: 0, want: { kind: "select", index: 0 } },
      { key: "ArrowUp", selected: 0, count: 0, want: { kind: "select", index: 0 } },
      // A list that shrank under the selection brings it back onto a row.
      { key: "ArrowUp", selected: 9, count: 3, want: { kind: "select", index: 2 } },
      { key: "Enter", selected: 1, count: 3, want: { kind: "choose" } },
      { key: "Escape", selected: 1, count: 3, want: { kind: "close" } },
      { key: "a", selected: 1, count: 3, want: null },
    ];
    for (const c of cases) expect(listKey(c.key, c.selected, c.count), `${c.key} at ${c.selected} of ${c.count}`).toEqual(c.want);
  });

  // The unit tests run without a DOM: a keydown is its key and its default.
  const keydown = (key: string) => {
    const event = { key, defaultPrevented: false, preventDefault: () => (event.defaultPrevented = true) };
    return event as unknown as KeyboardEvent;
  };

  test("the keys it takes do not reach the page; typing does", () => {
    const list = { count: 2, selected: 0, select: vi.fn(), choose: vi.fn(), close: vi.fn() };
    const down = keydown("ArrowDown");
    onListKeydown(down, list);
    expect(down.defaultPrevented).toBe(true);
    expect(list.select).toHaveBeenCalledWith(1);
    const enter = keydown("Enter");
    onListKeydown(enter, list);
    expect(list.choose).toHaveBeenCalledOnce();
    const letter = keydown("x");
    onListKeydown(letter, list);
    expect(letter.defaultPrevented).toBe(false);
    expect(list.close).not.toHaveBeenCalled();
  });
});

describe("poller", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A read that answers only when the test says so, counting overlaps.
  function gatedRead(answers: (boolean | void)[] = []) {
    const gates: (() => void)[] = [];
    const state = { calls: 0, open: 0, most: 0 };
    const read = async () => {
      state.calls += 1;
      state.open += 1;
      state.most = Math.max(state.most, state.open);
      await new Promise<void>((resolve) => gates.push(resolve));
      state.open -= 1;
      return answers.shift();
    };
    const answer = async () => {
      gates.shift()?.();
      await vi.advanceTimersByTimeAsync(0);
    };
    return { read, answer, state };
  }

  test("the next read waits for the last to answer; stop plans no more", async () => {
    const { read, answer, state } = gatedRead();
    const poller = new Poller(read, 1000);
    poller.start();
    poller.start();
    await vi.advanceTimersByTimeAsync(5000);
    expect(state.calls).toBe(1);
    await answer();
    await vi.advanceTimersByTimeAsync(1000);
    expect(state.calls).toBe(2);
    poller.stop();
    await answer();
    await vi.advanceTimersByTimeAsync(5000);
    expect(state.calls).toBe(2);
    expect(state.most).toBe(1);
    expect(poller.running).toBe(false);
  });

  test("a read asked for during a read follows it once; a read that answers false ends the polling", async () => {
    const { read, answer, state } = gatedRead([true, false]);
    const poller = new Poller(read, 1000);
    void poller.now();
    void poller.now();
    void poller.now();
    await answer();
    expect(state.calls).toBe(2);
    await answer();
    await vi.advanceTimersByTimeAsync(5000);
    expect(state.calls).toBe(2);
    expect(state.most).toBe(1);
    expect(poller.running).toBe(false);
  });

  test("a poll started later makes its first read after one interval", async () => {
    const { read, answer, state } = gatedRead();
    const poller = new Poller(read, 1000);
    poller.start(false);
    await vi.advanceTimersByTimeAsync(999);
    expect(state.calls).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(state.calls).toBe(1);
    poller.stop();
    await answer();
  });

  test("watchers share one poll that stops with the last of them", async () => {
    const { read, answer, state } = gatedRead();
    const poller = new Poller(read, 1000);
    const first = poller.watch();
    const second = poller.watch();
    first();
    first();
    await answer();
    await vi.advanceTimersByTimeAsync(1000);
    expect(state.calls).toBe(2);
    second();
    await answer();
    await vi.advanceTimersByTimeAsync(5000);
    expect(state.calls).toBe(2);
  });
});

describe("attempt", () => {
  test("a failure is a toast with the command's words and a value; a success passes the answer on", async () => {
    toasts.items = [];
    const failed = await attempt("The thing could not be done", () =>
      Promise.reject(new CommandFailure("phase_five_snapshot", { code: "busy", message: "The workspace is busy." })),
    );
    expect(failed).toEqual({ ok: false, error: "The workspace is busy." });
    expect(toasts.items.map((toast) => [toast.title, toast.detail])).toEqual([["The thing could not be done", "The workspace is busy."]]);
    expect(await attempt("Never shown", async () => 42)).toEqual({ ok: true, value: 42 });
    expect(toasts.items).toHaveLength(1);
    for (const toast of toasts.items) toasts.dismiss(toast.id);
  });

  test("attemptOr answers the value or, once the failure is shown, the fallback; settle shows nothing", async () => {
    toasts.items = [];
    const refusal = () => Promise.reject(new CommandFailure("phase_five_snapshot", { code: "busy", message: "The workspace is busy." }));
    expect(await attemptOr("The list could not be read", refusal, null)).toBeNull();
    expect(await attemptOr("Never shown", async () => [1], null)).toEqual([1]);
    expect(toasts.items.map((toast) => [toast.title, toast.detail])).toEqual([["The list could not be read", "The workspace is busy."]]);
    // A throw before the first await is a failure like a rejection, not an escape.
    expect(await settle(() => JSON.parse("{") as Promise<unknown>)).toMatchObject({ ok: false });
    expect(await settle(refusal)).toEqual({ ok: false, error: "The workspace is busy." });
    expect(await settle(async () => "read")).toEqual({ ok: true, value: "read" });
    expect(toasts.items).toHaveLength(1);
    for (const toast of toasts.items) toasts.dismiss(toast.id);
  });
});

describe("stick to bottom", () => {
  test("the view follows new entries only while the reader is at the bottom", () => {
    const place = (scrollTop: number) => ({ scrollTop, scrollHeight: 1000, clientHeight: 200 });
    const cases: { pinned: boolean; top: number; lastTop: number; want: boolean; why: string }[] = [
      { pinned: true, top: 800, lastTop: 800, want: true, why: "at the end" },
      { pinned: false, top: 790, lastTop: 500, want: true, why: "back down to the end" },
      { pinned: true, top: 600, lastTop: 800, want: false, why: "scrolled up to read back" },
      { pinned: false, top: 650, lastTop: 600, want: false, why: "reading down, not yet at the end" },
      // Content grew below a pinned view: the place did not move up, so it still follows.
      { pinned: true, top: 800, lastTop: 800.5, want: true, why: "content grew" },
    ];
    for (const c of cases) expect(pinnedAfterScroll(c.pinned, place(c.top), c.lastTop), c.why).toBe(c.want);
    expect(["ArrowUp", "PageUp", "Home", "ArrowDown", "End"].map(leavesBottom)).toEqual([true, true, true, false, false]);
  });
});
