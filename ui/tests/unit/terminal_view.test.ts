import { afterEach, describe, expect, test, vi } from "vitest";
import type { FeedSink } from "../../src/terminals/feed";
import type { LiveState } from "../../src/terminals/store.svelte";
import { RESIZE_PAUSE_MS, TerminalViewState } from "../../src/terminals/terminal_view.svelte";

// xterm.js needs a page and a canvas, which Vitest has not: this stand-in
// keeps what the view reads and records what it asks. Its output adds a
// scrollback line per line break and, like xterm.js under a flood, leaves
// the view where it was: whether it then shows the newest line is the view's
// doing.
class FakeTerminal {
  static made: FakeTerminal[] = [];
  cols = 80;
  rows = 24;
  options: Record<string, unknown>;
  buffer = { active: { viewportY: 0, baseY: 0 } };
  calls: string[] = [];
  parser = { registerOscHandler: () => ({ dispose() {} }) };
  private typed: ((data: string) => void)[] = [];
  private rendered: (() => void)[] = [];

  constructor(options: Record<string, unknown>) {
    this.options = { ...options };
    FakeTerminal.made.push(this);
  }
  loadAddon(): void {}
  attachCustomKeyEventHandler(): void {}
  open(): void {}
  focus(): void {}
  dispose(): void {}
  onData(listener: (data: string) => void) {
    this.typed.push(listener);
    return { dispose() {} };
  }
  onRender(listener: () => void) {
    this.rendered.push(listener);
    return { dispose() {} };
  }
  write(data: string, parsed?: () => void): void {
    this.calls.push(`write ${data}`);
    this.buffer.active.baseY += data.split("\n").length - 1;
    parsed?.();
  }
  reset(): void {
    this.calls.push("reset");
    this.buffer.active = { viewportY: 0, baseY: 0 };
  }
  refresh(start: number, end: number): void {
    this.calls.push(`redraw ${start}-${end}`);
  }
  resize(cols: number, rows: number): void {
    this.calls.push(`resize ${cols}x${rows}`);
    this.cols = cols;
    this.rows = rows;
  }
  scrollToBottom(): void {
    this.buffer.active.viewportY = this.buffer.active.baseY;
  }
  /** The user types. */
  type(data: string): void {
    for (const listener of this.typed) listener(data);
  }
  /** xterm.js draws a frame. */
  render(): void {
    for (const listener of this.rendered) listener();
  }
}

/** The grid that fits the pane, as the fit add-on proposes it. */
const fits = { cols: 100, rows: 30 };
class FakeFit {
  proposeDimensions() {
    return { ...fits };
  }
}

const settle = () => new Promise((done) => setTimeout(done, 0));

type Box = { width: number; height: number };

/** A view mounted on a host of `box`, with xterm.js's stand-in and the window's parts in hand. */
async function mounted(box: Box = { width: 800, height: 600 }, xtermIn: Promise<void> = Promise.resolve(), running?: LiveState) {
  FakeTerminal.made = [];
  fits.cols = 100;
  fits.rows = 30;
  let sink: Omit<FeedSink, "state"> | null = null;
  let sizeChanged: (box: Box) => void = () => {};
  let fontsIn: () => void = () => {};
  const sent: string[] = [];
  const typed: string[] = [];
  const live: Record<string, LiveState> = running ? { t: running } : {};
  const terminals = {
    settings: {},
    liveOf: (id: string) => live[id],
    resize: (_id: string, cols: number, rows: number) => void sent.push(`${cols}x${rows}`),
    inputOf: () => ({ push: (data: string) => void typed.push(data) }),
    follow: (_id: string, given: Omit<FeedSink, "state">) => ((sink = given), () => {}),
    writeClipboard: () => {},
  };
  const host = Object.assign(new EventTarget(), {
    getBoundingClientRect: () => box,
    setAttribute: () => {},
    removeAttribute: () => {},
  });
  const gestures = new EventTarget();
  const view = new TerminalViewState("t", {
    terminals: terminals as never,
    toasts: { failure: (title: string) => title },
    loadXterm: () => xtermIn.then(() => ({ Terminal: FakeTerminal as never, FitAddon: FakeFit as never })),
    windowLook: () => ({ mono: "monospace", background: "#000", foreground: "#fff", selection: "#333" }),
    windowTheme: () => "dark",
    watchTheme: () => () => {},
    watchSize: (_host, changed) => ((sizeChanged = changed), () => {}),
    fontsReady: () => new Promise<void>((done) => (fontsIn = done)),
    nextFrame: (draw) => draw(),
    gestures,
  });
  const unmount = view.mount(host as unknown as HTMLElement);
  await settle();
  return {
    view,
    get term() {
      return FakeTerminal.made[0]!;
    },
    host,
    gestures,
    sent,
    typed,
    live,
    unmount,
    /** Output from the back end; resolves once it is shown. */
    output: (data: string, replace = false) => sink!.output(data, replace),
    resizeTo: (next: Box) => ((box = next), sizeChanged(next)),
    fontsIn: () => fontsIn(),
    /** The user scrolls to `line` with the wheel. */
    wheelTo: (line: number) => {
      FakeTerminal.made[0]!.buffer.active.viewportY = line;
      host.dispatchEvent(new Event("wheel"));
    },
    atTheEnd: () => FakeTerminal.made[0]!.buffer.active.viewportY === FakeTerminal.made[0]!.buffer.active.baseY,
  };
}

const lines = (count: number) => "line\n".repeat(count);

afterEach(() => {
  vi.useRealTimers();
});

describe("terminal view: following the output", () => {
  test("shows the newest line as output arrives", async () => {
    const { output, atTheEnd, term } = await mounted();
    await output(lines(50));
    expect(term.buffer.active.baseY).toBe(50);
    expect(atTheEnd()).toBe(true);
  });

  test("keeps the reader's place once they scrolled up, until they scroll back to the end", async () => {
    const { output, wheelTo, term, atTheEnd } = await mounted();
    await output(lines(50));
    wheelTo(10);
    await output(lines(20));
    term.render();
    expect(term.buffer.active.viewportY).toBe(10);
    wheelTo(term.buffer.active.baseY);
    await output(lines(5));
    expect(atTheEnd()).toBe(true);
  });

  test.each([
    { how: "typing", resume: (view: Awaited<ReturnType<typeof mounted>>) => view.term.type("l") },
    { how: "a new session", resume: (view: Awaited<ReturnType<typeof mounted>>) => view.output("fresh\n", true) },
  ])("a reader scrolled up follows again after $how", async ({ resume }) => {
    const view = await mounted();
    await view.output(lines(50));
    view.wheelTo(10);
    await resume(view);
    await view.output(lines(30));
    expect(view.atTheEnd()).toBe(true);
  });

  test("a scroll under way is not pulled back; its end decides from where it stopped", async () => {
    const { output, host, gestures, term, atTheEnd } = await mounted();
    await output(lines(50));
    // A drag of the scroll bar: pressed, moved up, not released yet.
    host.dispatchEvent(new Event("pointerdown"));
    term.buffer.active.viewportY = 20;
    await output(lines(10));
    term.render();
    expect(term.buffer.active.viewportY).toBe(20);
    // Released outside the terminal, above the end: the place is kept.
    gestures.dispatchEvent(new Event("pointerup"));
    await output(lines(10));
    expect(term.buffer.active.viewportY).toBe(20);
    expect(atTheEnd()).toBe(false);
  });

  test("drawing puts a following view back at the end when xterm.js left it above", async () => {
    const { output, term, atTheEnd } = await mounted();
    await output(lines(50));
    // xterm.js took a late scroll event of its own for the user's.
    term.buffer.active.viewportY = 30;
    term.render();
    expect(atTheEnd()).toBe(true);
  });
});

describe("terminal view: what draws it again", () => {
  test("output is written as it comes; a new session's replaces the screen and draws every row", async () => {
    const { output, term } = await mounted();
    term.calls = [];
    await output("$ ");
    expect(term.calls).toEqual(["write $ "]);
    await output("fresh$ ", true);
    expect(term.calls.slice(1)).toEqual(["reset", "write fresh$ ", "redraw 0-29"]);
  });

  test("a pane that gets an area (shown again) is fitted and drawn whole at once", async () => {
    const { resizeTo, term, sent } = await mounted({ width: 0, height: 0 });
    term.calls = [];
    sent.length = 0;
    fits.cols = 120;
    fits.rows = 40;
    resizeTo({ width: 900, height: 700 });
    expect(term.calls).toEqual(["resize 120x40", "redraw 0-39"]);
    expect(sent).toEqual(["120x40"]);
  });

  test("a run of size changes sends the last size a moment after, without drawing every row", async () => {
    const { resizeTo, term, sent } = await mounted();
    vi.useFakeTimers();
    term.calls = [];
    sent.length = 0;
    fits.cols = 90;
    resizeTo({ width: 700, height: 600 });
    fits.cols = 80;
    resizeTo({ width: 650, height: 600 });
    expect(term.calls).toEqual([]);
    vi.advanceTimersByTime(RESIZE_PAUSE_MS);
    expect(term.calls).toEqual(["resize 80x30"]);
    expect(sent).toEqual(["80x30"]);
  });

  test("the fonts coming in fit the grid and draw it whole", async () => {
    const { fontsIn, term } = await mounted();
    term.calls = [];
    fontsIn();
    await settle();
    expect(term.calls).toEqual(["redraw 0-29"]);
  });

  test("a restarted terminal at its old size is told the pane's size; an ended one is not", async () => {
    const { view, live, sent } = await mounted();
    expect(sent).toEqual(["100x30"]);
    const restarted: LiveState = { name: "bash", cols: 80, rows: 24, status: "running", exitCode: null, pid: 2 };
    live.t = restarted;
    view.keepSize();
    expect(sent).toEqual(["100x30", "100x30"]);
    live.t = { ...restarted, status: "exited", pid: null };
    view.keepSize();
    expect(sent).toHaveLength(2);
  });

  test("a started terminal is told the pane's size once, though the fonts, the pane and reads that lag behind ask again", async () => {
    const started: LiveState = { name: "zsh", cols: 80, rows: 24, status: "running", exitCode: null, pid: 1 };
    const { view, live, sent, fontsIn, resizeTo } = await mounted(undefined, undefined, started);
    expect(sent).toEqual(["100x30"]);
    fontsIn();
    await settle();
    resizeTo({ width: 0, height: 0 });
    resizeTo({ width: 800, height: 600 });
    view.keepSize();
    expect(sent).toEqual(["100x30"]);
    live.t = { ...started, cols: 100, rows: 30 };
    view.keepSize();
    expect(sent).toEqual(["100x30"]);
    // A read after the resize still giving the start's size: the terminal lost it, and is told again.
    live.t = started;
    view.keepSize();
    expect(sent).toEqual(["100x30", "100x30"]);
  });

  test("output read while xterm.js is still fetched is written, in order, once it is in", async () => {
    let xtermIn: () => void = () => {};
    const view = await mounted(undefined, new Promise<void>((done) => (xtermIn = done)));
    expect(FakeTerminal.made).toHaveLength(0);
    const shown = Promise.all([view.output("$ "), view.output("ls\n")]);
    xtermIn();
    await shown;
    // Both came while xterm.js was fetched: they go in as one write, in order.
    expect(view.term.calls.filter((call) => call.startsWith("write"))).toEqual(["write $ ls\n"]);
  });

  test("unmounted, it writes nothing more", async () => {
    const { output, term, unmount } = await mounted();
    term.calls = [];
    unmount();
    await output("late");
    expect(term.calls).toEqual([]);
  });
});
