// A terminal's output on its way into xterm.js: whatever arrives within one
// frame goes in as one write, a new session's output drops what it replaces
// before it is ever parsed, and the whole screen is drawn again after a
// replayed transcript, so that a view shows it without a key, a resize or
// the focus.

import { textPieces } from "./text";

/** What the writer needs of xterm.js. */
export interface Screen {
  /** Parses `data`; `parsed` runs once all of it is. */
  write(data: string, parsed: () => void): void;
  /** Clears the screen and the scrollback. */
  reset(): void;
  /** Draws every row again. */
  redraw(): void;
}

/** Runs `draw` at the next frame of the page. */
export type NextFrame = (draw: () => void) => void;

// xterm.js parses each write whole before it looks at the clock, and yields
// to the page between writes once its time slice is spent: a frame's output
// goes in bounded pieces so that a large read never holds the main thread long.
// Each yield costs a timer's turn and a redraw of the rows, so the pieces are
// no smaller than they need be: about 15 ms of parsing on a quiet machine,
// which draws a flood faster than a view reads it. Pieces of 16 KB took
// xterm.js about twice its own pace; pieces of 256 KB held the page for
// most of a second on a loaded machine.
export const PIECE_CHARS = 131_072;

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

  constructor(
    private readonly screen: Screen,
    private readonly nextFrame: NextFrame,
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
    this.nextFrame(() => {
      this.frameAsked = false;
      this.drawFrame();
    });
  }

  private drawFrame(): void {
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
    const finished = () => {
      this.parsing = false;
      for (const entry of batch) entry.shown();
      if (this.closed) return;
      // A replayed screen is drawn whole once parsed: xterm.js may have
      // measured its rows before the pane had its size, and draws only the
      // rows it saw change since.
      if (replaced) this.screen.redraw();
      this.askForFrame();
    };
    if (!data) return finished();
    const pieces = textPieces(data, PIECE_CHARS);
    pieces.forEach((piece, index) => this.screen.write(piece, index === pieces.length - 1 ? finished : () => {}));
  }
}
