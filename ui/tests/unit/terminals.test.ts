import { describe, expect, test } from "vitest";
import { Terminal } from "@xterm/xterm";
import type { TerminalOutputRead } from "../../src/terminals/api";
import { MAX_UNSHOWN_CHARS, OutputFeed, SHORT_POLL_MS } from "../../src/terminals/feed";
import { InputQueue, MAX_WRITE_CHARS } from "../../src/terminals/input";
import {
  MAX_PIECE_CHARS,
  MIN_PIECE_CHARS,
  nextPieceChars,
  PIECE_CHARS,
  PIECE_MS,
  QUIET_MS,
  ScreenWriter,
  type Screen,
} from "../../src/terminals/screen_writer";
import { parseNextWriteAtOnce } from "../../src/terminals/xterm_modules";
import { agentLabel, clipboardText, leadingPiece, terminalPlace, terminalSize, windowKeeps } from "../../src/terminals/text";

function read(part: Partial<TerminalOutputRead>): TerminalOutputRead {
  return { cols: 80, data: "", exitCode: null, name: "bash", offset: 0, pid: 1, reset: false, rows: 24, status: "running", ...part };
}

/** A reader that answers from a script and records every call. */
function scripted(replies: (TerminalOutputRead | Error)[]) {
  const calls: { offset: number | null; waitMs: number }[] = [];
  let waiting: (() => void) | null = null;
  const reader = (_id: string, offset: number | null, waitMs: number) => {
    calls.push({ offset, waitMs });
    const reply = replies.shift();
    if (!reply) return new Promise<TerminalOutputRead>(() => (waiting?.(), undefined));
    return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
  };
  return { calls, reader, drained: () => new Promise<void>((done) => (waiting = done)) };
}

describe("output feed", () => {
  test("reads on from each cursor, replaces the screen on a reset, and waits for a wake after an exit", async () => {
    const script = scripted([
      read({ data: "old", offset: 3, reset: true }),
      read({ data: "more", offset: 7 }),
      read({ data: "", offset: 7, status: "exited", exitCode: 0, pid: null }),
      read({ data: "fresh", offset: 105, reset: true, pid: 2 }),
    ]);
    const shown: [string, boolean][] = [];
    const states: string[] = [];
    const sleeps: (number | null)[] = [];
    let wake: () => void = () => {};
    const feed = new OutputFeed(
      script.reader,
      "t",
      {
        output: (data, reset) => void shown.push([data, reset]),
        state: (state) => states.push(state.status),
        failed: () => {},
      },
      {
        waitMs: () => 5000,
        sleep: (ms, woken) => {
          sleeps.push(ms);
          return ms === null ? new Promise<void>((done) => (wake = done)).then(() => woken) : Promise.resolve();
        },
      },
    );
    const drained = script.drained();
    feed.start();
    await new Promise((done) => setTimeout(done, 0));
    // Ended: no further read until woken.
    expect(script.calls).toHaveLength(3);
    expect(sleeps).toEqual([null]);
    feed.wake();
    wake();
    await drained;
    feed.stop();
    expect(script.calls.map((call) => call.offset)).toEqual([null, 3, 7, 7, 105]);
    // The first read takes what is there at once; later ones wait on the back end.
    expect(script.calls.map((call) => call.waitMs)).toEqual([0, 5000, 5000, 5000, 5000]);
    expect(shown).toEqual([
      ["old", true],
      ["more", false],
      ["fresh", true],
    ]);
    expect(states).toEqual(["running", "running", "exited", "running"]);
  });

  test("reports the first of a run of failures once and keeps the cursor", async () => {
    const script = scripted([read({ data: "a", offset: 1 }), new Error("down"), new Error("down"), read({ data: "b", offset: 2 })]);
    const failures: unknown[] = [];
    const shown: string[] = [];
    const feed = new OutputFeed(
      script.reader,
      "t",
      {
        output: (data) => void shown.push(data),
        state: () => {},
        failed: (error) => failures.push(error),
      },
      { waitMs: () => 100, sleep: () => Promise.resolve() },
    );
    const drained = script.drained();
    feed.start();
    await drained;
    feed.stop();
    expect(failures).toHaveLength(1);
    expect(script.calls.map((call) => call.offset)).toEqual([null, 1, 1, 1, 2]);
    expect(shown).toEqual(["a", "b"]);
  });

  test.each([
    { polls: "long", waitMs: 5000, sleeps: [], waits: [0, 5000] },
    { polls: "short", waitMs: 0, sleeps: [SHORT_POLL_MS], waits: [0, 0] },
  ])("after an empty first read, $polls polls read on at once or after their pause", async ({ waitMs, sleeps, waits }) => {
    // A shell that has not printed yet: its prompt must come the moment it is printed, not after a pause.
    const script = scripted([read({ offset: 0, reset: true })]);
    const slept: (number | null)[] = [];
    const feed = new OutputFeed(
      script.reader,
      "t",
      { output: () => {}, state: () => {}, failed: () => {} },
      { waitMs: () => waitMs, sleep: (ms) => (slept.push(ms), Promise.resolve()) },
    );
    const drained = script.drained();
    feed.start();
    await drained;
    feed.stop();
    expect(slept).toEqual(sleeps);
    expect(script.calls.map((call) => call.waitMs)).toEqual(waits);
  });

  test("reads on while the view draws, and waits for it only past a bound", async () => {
    const big = "x".repeat(MAX_UNSHOWN_CHARS);
    const script = scripted([read({ data: "a", offset: 1 }), read({ data: "b", offset: 2 }), read({ data: big, offset: 3 }), read({ data: "c", offset: 4 })]);
    const drawing: (() => void)[] = [];
    const feed = new OutputFeed(
      script.reader,
      "t",
      {
        output: () => new Promise<void>((done) => drawing.push(done)),
        state: () => {},
        failed: () => {},
      },
      { waitMs: () => 100, sleep: () => Promise.resolve() },
    );
    feed.start();
    await new Promise((done) => setTimeout(done, 0));
    // Nothing is drawn yet, and the reads went on until more than the bound waited.
    expect(script.calls.map((call) => call.offset)).toEqual([null, 1, 2]);
    const drained = script.drained();
    drawing[0]!();
    await new Promise((done) => setTimeout(done, 0));
    expect(script.calls).toHaveLength(3);
    drawing[2]!();
    await drained;
    feed.stop();
    expect(script.calls.map((call) => call.offset)).toEqual([null, 1, 2, 3, 4]);
  });

  test("a gap in the same session goes on after what is shown; a new session replaces it", async () => {
    const script = scripted([
      read({ data: "start", offset: 5, reset: true, pid: 7 }),
      // The back end trimmed past the cursor: the same process, the tail it still holds.
      read({ data: "tail", offset: 90_000, reset: true, pid: 7 }),
      // Restarted elsewhere: another process.
      read({ data: "fresh", offset: 2 ** 32 + 5, reset: true, pid: 8 }),
    ]);
    const shown: [string, boolean][] = [];
    const feed = new OutputFeed(
      script.reader,
      "t",
      {
        output: (data, replace) => void shown.push([data, replace]),
        state: () => {},
        failed: () => {},
      },
      { waitMs: () => 100, sleep: () => Promise.resolve() },
    );
    const drained = script.drained();
    feed.start();
    await drained;
    feed.stop();
    expect(shown).toEqual([
      ["start", true],
      ["tail", false],
      ["fresh", true],
    ]);
  });

  test("a terminal the back end does not know yet is read again when woken, or soon when known to run", async () => {
    const absent = read({ data: "", offset: 0, status: "exited", name: null, pid: null, cols: null, rows: null });
    for (const knownToRun of [false, true]) {
      const script = scripted([absent, read({ data: "hello", offset: 5, reset: true })]);
      const states: string[] = [];
      const sleeps: (number | null)[] = [];
      const feed = new OutputFeed(
        script.reader,
        "t",
        {
          output: () => {},
          state: (state) => states.push(state.status),
          failed: () => {},
        },
        {
          waitMs: () => 100,
          knownToRun: () => knownToRun,
          sleep: (ms, woken) => (sleeps.push(ms), ms === null ? woken : Promise.resolve()),
        },
      );
      const drained = script.drained();
      feed.start();
      await new Promise((done) => setTimeout(done, 0));
      expect(feed.waitingForWake).toBe(!knownToRun);
      if (!knownToRun) feed.wake();
      await drained;
      feed.stop();
      // Its absence is no state of the terminal ("exited"), and the cursor stays unset.
      expect(states).toEqual(["running"]);
      expect(script.calls.map((call) => call.offset)).toEqual([null, null, 5]);
      expect(sleeps[0]).toBe(knownToRun ? 100 : null);
    }
  });

  test("a terminal known to run but not there yet is read again within a short poll's pause, or at once when woken", async () => {
    const absent = read({ data: "", offset: 0, status: "exited", name: null, pid: null, cols: null, rows: null });
    const script = scripted([absent, absent, absent, read({ data: "prompt", offset: 6, reset: true })]);
    const sleeps: (number | null)[] = [];
    const feed = new OutputFeed(
      script.reader,
      "t",
      { output: () => {}, state: () => {}, failed: () => {} },
      // Pauses that end only when woken: the terminal is read again only through wakes.
      { waitMs: () => 100, knownToRun: () => true, sleep: (ms, woken) => (sleeps.push(ms), woken) },
    );
    const drained = script.drained();
    feed.start();
    for (let wakes = 0; wakes < 3; wakes++) {
      await new Promise((done) => setTimeout(done, 0));
      expect(feed.waitingForWake).toBe(true);
      feed.wake();
    }
    await drained;
    feed.stop();
    // Never longer than a short poll's pause.
    expect(sleeps).toEqual([100, 200, SHORT_POLL_MS]);
    expect(script.calls.map((call) => call.offset)).toEqual([null, null, null, null, 6]);
  });
});

describe("leading piece", () => {
  test.each([
    ["", 4, ""],
    ["abc", 4, "abc"],
    ["abcdefghij", 4, "abcd"],
    // A surrogate pair that would straddle a cut is left whole for the next piece.
    ["abc😀d", 4, "abc"],
    // At least one character, even half of a pair.
    ["😀😀", 1, "\ud83d"],
  ])("of %j at most %i characters", (text, limit, piece) => {
    expect(leadingPiece(text, limit)).toBe(piece);
  });
});

describe("input queue", () => {
  test("keeps the typed order with one write in flight, joining what was typed meanwhile", async () => {
    const sent: string[] = [];
    let release: () => void = () => {};
    const queue = new InputQueue(
      (data) => {
        sent.push(data);
        return new Promise<void>((done) => (release = done));
      },
      () => {},
    );
    queue.push("e");
    queue.push("c");
    queue.push("ho\r");
    expect(sent).toEqual(["e"]);
    release();
    await new Promise((done) => setTimeout(done, 0));
    expect(sent).toEqual(["e", "cho\r"]);
  });

  test("splits long input without cutting a surrogate pair, and drops the rest after a refusal", async () => {
    const sent: string[] = [];
    const failures: unknown[] = [];
    const long = "a".repeat(MAX_WRITE_CHARS - 1) + "😀" + "b";
    const queue = new InputQueue(
      async (data) => void sent.push(data),
      (error) => failures.push(error),
    );
    queue.push(long);
    await new Promise((done) => setTimeout(done, 0));
    expect(sent.join("")).toBe(long);
    expect(sent[0]).toHaveLength(MAX_WRITE_CHARS - 1);

    const refused: string[] = [];
    let calls = 0;
    const failing = new InputQueue(
      async (data) => {
        refused.push(data);
        if (calls++ === 0) throw new Error("gone");
      },
      (error) => failures.push(error),
    );
    failing.push("x".repeat(MAX_WRITE_CHARS + 5));
    await new Promise((done) => setTimeout(done, 0));
    expect(refused).toHaveLength(1);
    expect(failures).toHaveLength(1);
  });
});

describe("terminal text rules", () => {
  test.each([
    [80.7, 24.2, { cols: 80, rows: 24 }],
    [1, 1, { cols: 2, rows: 1 }],
    [900, 400, { cols: 500, rows: 200 }],
    [0, 10, null],
    [Number.NaN, 10, null],
  ])("size %s × %s", (cols, rows, expected) => {
    expect(terminalSize(cols, rows)).toEqual(expected);
  });

  test.each([
    ["c;aGVsbG8=", "hello"],
    ["pc;w6k=", "é"],
    ["c;?", null],
    ["c;", null],
    ["c;not base64!", null],
    ["c;/w==", null],
    ["nothing", null],
  ])("clipboard write %s", (payload, expected) => {
    expect(clipboardText(payload)).toBe(expected);
  });

  test("an agent terminal names its agent and model; a shell names none", () => {
    const profiles = [{ kind: "codex", name: "Codex" }];
    expect(agentLabel({ kind: "codex", model: "gpt-5", effort: "high" }, profiles)).toBe("Codex · gpt-5 · high");
    expect(agentLabel({ kind: "claude" }, profiles)).toBe("claude");
    expect(agentLabel({ kind: "bash", model: "x" }, profiles)).toBeNull();
  });

  test.each([
    ["0b5c2f4e-1111-4222-8333-444455556666", { kind: "workspace", workspaceId: "0b5c2f4e-1111-4222-8333-444455556666" }],
    ["global-terminal", { kind: "global" }],
    ["agent-run:r1", { kind: "run", runId: "r1" }],
    ["agent-run-preview:r1", { kind: "run-preview", runId: "r1" }],
    ["team-run-preview:t1", { kind: "team-run-preview", teamRunId: "t1" }],
    ["workspace-thread-preview:h1", { kind: "thread-preview", threadId: "h1" }],
  ])("the terminals of %s belong to %o", (key, place) => {
    expect(terminalPlace(key)).toEqual(place);
  });

  test.each([
    [{ key: "k", ctrlKey: true }, true],
    [{ key: "K", ctrlKey: true, shiftKey: true }, false],
    [{ key: "`", ctrlKey: true }, true],
    [{ key: "c", ctrlKey: true }, false],
    [{ key: "C", ctrlKey: true, shiftKey: true }, true],
    [{ key: "N", ctrlKey: true, shiftKey: true }, true],
    [{ key: "F", ctrlKey: true, shiftKey: true }, true],
    [{ key: "|", ctrlKey: true, shiftKey: true }, true],
    // The shells' own line editing keys.
    [{ key: "n", ctrlKey: true }, false],
    [{ key: "p", ctrlKey: true }, false],
    [{ key: "w", ctrlKey: true }, false],
    [{ key: "t", ctrlKey: true }, false],
    [{ key: "k", ctrlKey: true, altKey: true }, false],
    [{ key: "3", altKey: true }, true],
    [{ key: "F6" }, true],
    [{ key: "a" }, false],
  ])("the window keeps %o: %s", (keys, expected) => {
    expect(windowKeeps({ ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...keys })).toBe(expected);
  });
});

describe("screen writer", () => {
  /** A screen that records what it is asked, frames run by hand, and a clock moved by hand. */
  function recording() {
    const clock = { now: 0 };
    const calls: string[] = [];
    const parsedLater: (() => void)[] = [];
    const frames: (() => void)[] = [];
    const screen: Screen = {
      write: (data, parsed, atOnce) => {
        calls.push(`write ${data}${atOnce ? " at once" : ""}`);
        parsedLater.push(parsed);
      },
      reset: () => calls.push("reset"),
      redraw: () => calls.push("redraw"),
    };
    const writer = new ScreenWriter(
      screen,
      (draw) => frames.push(draw),
      () => clock.now,
    );
    const runFrame = () => frames.splice(0).forEach((draw) => draw());
    const parseAll = () => parsedLater.splice(0).forEach((parsed) => parsed());
    return { calls, writer, frames, runFrame, parseAll, clock };
  }

  /** Writes nothing, as a write that was just parsed: output then waits for the frame. */
  async function afterAWrite(writer: ScreenWriter): Promise<void> {
    await writer.output("", false);
  }

  test("output after a quiet spell goes in at once, as one write with what came in the same turn; output soon after a write waits for the frame", async () => {
    const { calls, writer, frames, runFrame, parseAll, clock } = recording();
    void writer.output("old", true);
    void writer.output("$ ", false);
    expect(calls).toEqual([]);
    await Promise.resolve();
    expect(calls).toEqual(["reset", "write old$  at once"]);
    expect(frames).toHaveLength(0);
    parseAll();
    calls.length = 0;
    clock.now += QUIET_MS - 1;
    void writer.output("l", false);
    await Promise.resolve();
    expect(calls).toEqual([]);
    expect(frames).toHaveLength(1);
    runFrame();
    parseAll();
    expect(calls).toEqual(["write l"]);
    clock.now += QUIET_MS;
    void writer.output("s", false);
    await Promise.resolve();
    expect(calls).toEqual(["write l", "write s at once"]);
    expect(frames).toHaveLength(0);
  });

  test("xterm.js parses output after a quiet spell in the task that writes it, and other output in a task of its own", async () => {
    const term = new Terminal({ allowProposedApi: true });
    const parsed: string[] = [];
    const frames: (() => void)[] = [];
    // The clock stands still: the second output comes at once after the first.
    const writer = new ScreenWriter(
      {
        write: (data, done, atOnce) => {
          if (atOnce) parseNextWriteAtOnce(term);
          term.write(data, () => (parsed.push(data), done()));
        },
        reset: () => term.reset(),
        redraw: () => {},
      },
      (draw) => frames.push(draw),
      () => 0,
    );
    void writer.output("zsh-ready> ", false);
    await Promise.resolve();
    expect(parsed).toEqual(["zsh-ready> "]);
    expect(term.buffer.active.getLine(0)!.translateToString(true)).toBe("zsh-ready> ");
    // Soon after: written at the next frame, and parsed in a task after it.
    const shown = writer.output("ls", false);
    await Promise.resolve();
    expect(frames).toHaveLength(1);
    frames.splice(0).forEach((draw) => draw());
    await Promise.resolve();
    expect(parsed).toEqual(["zsh-ready> "]);
    await shown;
    expect(parsed).toEqual(["zsh-ready> ", "ls"]);
    term.dispose();
  });

  test("merges a frame's output into one write and draws a replayed screen whole once parsed", async () => {
    const { calls, writer, frames, runFrame, parseAll } = recording();
    await afterAWrite(writer);
    const shown: string[] = [];
    void writer.output("old", true).then(() => shown.push("old"));
    void writer.output("$ ", false).then(() => shown.push("$ "));
    expect(frames).toHaveLength(1);
    expect(calls).toEqual([]);
    runFrame();
    expect(calls).toEqual(["reset", "write old$ "]);
    // Output that arrives while a frame's write is parsed waits for it, and no frame is asked for meanwhile.
    void writer.output("ls\r\n", false);
    expect(frames).toHaveLength(0);
    parseAll();
    await Promise.resolve();
    expect(calls).toEqual(["reset", "write old$ ", "redraw"]);
    expect(shown).toEqual(["old", "$ "]);
    expect(frames).toHaveLength(1);
    runFrame();
    parseAll();
    // Only a replacement draws the whole screen again.
    expect(calls.slice(3)).toEqual(["write ls\r\n"]);
  });

  test("a replacement drops the output queued before it, unparsed", async () => {
    const { calls, writer, runFrame } = recording();
    await afterAWrite(writer);
    void writer.output("a flood of the old session", false);
    void writer.output("fresh", true);
    void writer.output(" prompt", false);
    runFrame();
    expect(calls).toEqual(["reset", "write fresh prompt"]);
  });

  test("a large frame goes in bounded pieces, each once the last is parsed, shown once the last is", async () => {
    const { calls, writer, runFrame, parseAll } = recording();
    await afterAWrite(writer);
    let shown = false;
    const flood = "x".repeat(PIECE_CHARS * 2 + 1);
    void writer.output(flood, false).then(() => (shown = true));
    runFrame();
    const sizes = () => calls.map((call) => call.length - "write ".length);
    expect(sizes()).toEqual([PIECE_CHARS]);
    while (!shown) {
      parseAll();
      await Promise.resolve();
    }
    expect(sizes().reduce((sum, size) => sum + size, 0)).toBe(flood.length);
    expect(Math.max(...sizes())).toBeLessThanOrEqual(MAX_PIECE_CHARS);
  });

  test("sizes each piece to the pace xterm.js parsed the last at", async () => {
    // xterm.js stands in with a clock that each write moves on by the time it takes at `pace` characters a millisecond.
    let clock = 0;
    let pace = 10_000;
    const sizes: number[] = [];
    const screen: Screen = {
      write: (data, parsed) => {
        sizes.push(data.length);
        clock += data.length / pace;
        queueMicrotask(parsed);
      },
      reset: () => {},
      redraw: () => {},
    };
    const writer = new ScreenWriter(
      screen,
      (draw) => draw(),
      () => clock,
    );
    await writer.output("x".repeat(8_000_000), false);
    // Fast parsing grows the pieces towards PIECE_MS of work, never past the bound.
    expect(sizes.at(-2)).toBe(Math.min(MAX_PIECE_CHARS, 10_000 * PIECE_MS));
    pace = 500;
    sizes.length = 0;
    await writer.output("x".repeat(1_000_000), false);
    // A loaded machine: the pieces shrink, by half at most each time, to PIECE_MS of work.
    expect(sizes.slice(0, 3)).toEqual([400_000, 200_000, 100_000]);
    expect(sizes).toContain(500 * PIECE_MS);
    expect(sizes.every((size) => size >= MIN_PIECE_CHARS || size === sizes.at(-1))).toBe(true);
  });

  test.each([
    [131_072, 50, Math.round((131_072 / 50) * PIECE_MS)],
    [131_072, 1, 262_144],
    [131_072, 1000, 65_536],
    [MAX_PIECE_CHARS, 1, MAX_PIECE_CHARS],
    [MIN_PIECE_CHARS, 10_000, MIN_PIECE_CHARS],
    [100_000, 0, 200_000],
  ])("after %i characters in %i ms the next piece is %i", (chars, ms, next) => {
    expect(nextPieceChars(chars, ms)).toBe(next);
  });

  test("closed, it writes nothing more and lets every waiting output go", async () => {
    const { calls, writer, runFrame } = recording();
    await afterAWrite(writer);
    const queued = writer.output("late", false);
    writer.close();
    runFrame();
    await queued;
    await writer.output("after", false);
    expect(calls).toEqual([]);
  });
});
