// A terminal's output on its way into xterm.js: output after a quiet spell
// (a prompt, the echo of a key) goes in at once, and whatever arrives within
// one frame after that goes in as one write, a new session's output drops
// what it replaces before it is ever parsed, and the whole screen is drawn
// again after a replayed transcript, so that a view shows it without a key,
// a resize or the focus.

import { leadingPiece } from "./text";

/** What the writer needs of xterm.js. */
export interface Screen {
  /**
   * Parses `data`; `parsed` runs once all of it is. `atOnce`: the output
   * follows a quiet spell and is parsed in this task, not after the page's
   * other waiting tasks.
   */
  write(data: string, parsed: () => void, atOnce: boolean): void;
  /** Clears the screen and the scrollback. */
  reset(): void;
  /** Draws every row again. */
  redraw(): void;
}

/** Runs `draw` at the next frame of the page. */
export type NextFrame = (draw: () => void) => void;

// xterm.js parses each write whole before it looks at the clock, and yields
// to the page between writes once its time slice is spent: a frame's output
// goes in bounded pieces, one after the other, so that a large read never
// holds the main thread long. Each yield costs a timer's turn and a redraw
// of the rows, so the pieces are no smaller than they need be: each is sized
// from the pace of the last to take about PIECE_MS, on a quiet machine as on
// a loaded one. Pieces of a fixed 128 KB drew a flood at well under half
// xterm.js's own pace (a redraw for every 10 ms of parsing); pieces of a
// fixed megabyte held the page for a third of a second on a loaded machine.
/** The first piece of a flood. */
export const PIECE_CHARS = 131_072;
/** About how long xterm.js parses one piece. */
export const PIECE_MS = 40;
export const MIN_PIECE_CHARS = 16_384;
export const MAX_PIECE_CHARS = 2_097_152;

/** The size of the next piece after `chars` were parsed in `ms`: at that pace PIECE_MS, at most twice or half `chars`. */
export function nextPieceChars(chars: number, ms: number): number {
  const paced = (chars / Math.max(ms, 1)) * PIECE_MS;
  const bounded = Math.min(chars * 2, Math.max(chars / 2, paced));
  return Math.round(Math.min(MAX_PIECE_CHARS, Math.max(MIN_PIECE_CHARS, bounded)));
}

/**
 * Output that comes this long after the last write was parsed goes in at
 * once rather than at the next frame: waiting would cost a prompt or an echo
 * a whole frame (on a loaded machine, a tenth of a second or more), while a
 * flood still goes in a frame at a time.
 */
export const QUIET_MS = 50;

interface Queued {
  data: string;
  replace: boolean;
  shown: () => void;
}

export class ScreenWriter {
  private queued: Queued[] = [];
  private frameAsked = false;
  // A frame's output handed to xterm.js and not parsed yet: the next frame's
  // waits for it, so that what arrives meanwhile is merged into one write.
  private parsing = false;
  private closed = false;
  private pieceChars = PIECE_CHARS;
  // When the last write was parsed (or begun, while it is).
  private lastWrite = -Infinity;

  constructor(
    private readonly screen: Screen,
    private readonly nextFrame: NextFrame,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /**
   * Queues output for the next frame; `replace` clears what was shown (a new
   * session). Resolves once xterm.js has parsed it, or once the writer is closed.
   */
  output(data: string, replace: boolean): Promise<void> {
    if (this.closed) return Promise.resolve();
    return new Promise((shown) => {
      this.queued.push({ data, replace, shown });
      this.askForFrame();
    });
  }

  /** Writes nothing more; what waits is let go. */
  close(): void {
    this.closed = true;
    const waiting = this.queued;
    this.queued = [];
    for (const entry of waiting) entry.shown();
  }

  private askForFrame(): void {
    if (this.frameAsked || this.parsing || this.closed || this.queued.length === 0) return;
    this.frameAsked = true;
    if (this.now() - this.lastWrite >= QUIET_MS) {
      // After the task that handed it over: its other output joins the write.
      queueMicrotask(() => {
        this.frameAsked = false;
        this.drawFrame(true);
      });
      return;
    }
    this.nextFrame(() => {
      this.frameAsked = false;
      this.drawFrame(false);
    });
  }

  private drawFrame(atOnce: boolean): void {
    if (this.closed) return;
    const batch = this.queued;
    this.queued = [];
    if (batch.length === 0) return;
    // Output before the last replacement would be cleared by it: it is never parsed.
    let first = 0;
    for (let index = batch.length - 1; index >= 0; index--)
      if (batch[index]!.replace) {
        first = index;
        break;
      }
    const replaced = batch[first]!.replace;
    if (replaced) this.screen.reset();
    const data = batch
      .slice(first)
      .map((entry) => entry.data)
      .join("");
    this.parsing = true;
    this.lastWrite = this.now();
    const finished = () => {
      this.parsing = false;
      this.lastWrite = this.now();
      for (const entry of batch) entry.shown();
      if (this.closed) return;
      // A replayed screen is drawn whole once parsed: xterm.js may have
      // measured its rows before the pane had its size, and draws only the
      // rows it saw change since.
      if (replaced) this.screen.redraw();
      this.askForFrame();
    };
    if (!data) return finished();
    this.writePieces(data, finished, atOnce);
  }

  /** Writes `rest` a piece at a time, each once the last is parsed; `finished` runs once all are (or the writer closed). */
  private writePieces(rest: string, finished: () => void, atOnce = false): void {
    const piece = leadingPiece(rest, this.pieceChars);
    const started = this.now();
    this.screen.write(
      piece,
      () => {
        // A short last piece tells little of the pace: its time is mostly the yield before it.
        if (piece.length >= this.pieceChars - 1) this.pieceChars = nextPieceChars(piece.length, this.now() - started);
        const next = rest.slice(piece.length);
        if (this.closed || !next) return finished();
        this.writePieces(next, finished);
      },
      atOnce,
    );
  }
}
