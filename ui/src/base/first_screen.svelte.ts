// Whether the first screen has been drawn: what it does not need (status
// entries such as dictation and updates) is fetched after it, so that the
// first screen fetches only what it shows, however slow the machine. The
// first terminal's idle moment settles it. A page that opens no terminal
// settles a moment after it was idle with none of its first screen still
// under way (its snapshot read, the views it shows fetched): a terminal that
// such a view opens is known before then, whatever the fetches take. A
// terminal that never draws cannot hold it for long.

import { whenIdle } from "./idle";

const WITHOUT_TERMINAL_MS = 3000;
const AT_THE_LATEST_MS = 10_000;

export class FirstScreen {
  #settled = $state(false);
  #terminalExpected = false;
  #waiting = false;
  #underWay = 0;
  // Raised by each piece that begins: a pause counted from an earlier quiet
  // moment does not settle the screen.
  #round = 0;
  #latest: ReturnType<typeof setTimeout> | undefined;

  get settled(): boolean {
    return this.#settled;
  }

  /** A terminal is being opened: its idle moment settles the first screen, or at the latest a while after it began. */
  expectTerminal(): void {
    if (this.#terminalExpected || this.#settled) return;
    this.#terminalExpected = true;
    this.#settleAtTheLatest();
  }

  settle(): void {
    this.#settled = true;
    clearTimeout(this.#latest);
  }

  /**
   * Counts `piece` (a view's fetch, the first snapshot's read) as part of
   * the first screen until it ends, either way; returns it.
   */
  underWay<T>(piece: Promise<T>): Promise<T> {
    if (this.#settled) return piece;
    this.#underWay += 1;
    this.#round += 1;
    const ended = () => {
      this.#underWay -= 1;
      this.#countWithoutTerminal();
    };
    piece.then(ended, ended);
    return piece;
  }

  /** Starts the fallbacks for a page that draws no terminal; safe to call again. */
  wait(): void {
    if (this.#waiting || this.#settled) return;
    this.#waiting = true;
    this.#countWithoutTerminal();
    this.#settleAtTheLatest();
  }

  #settleAtTheLatest(): void {
    clearTimeout(this.#latest);
    this.#latest = setTimeout(() => this.settle(), AT_THE_LATEST_MS);
  }

  #countWithoutTerminal(): void {
    if (!this.#waiting || this.#underWay > 0 || this.#settled) return;
    const round = this.#round;
    whenIdle(() =>
      setTimeout(() => {
        if (!this.#terminalExpected && this.#underWay === 0 && this.#round === round) this.settle();
      }, WITHOUT_TERMINAL_MS),
    );
  }
}

export const firstScreen = new FirstScreen();
