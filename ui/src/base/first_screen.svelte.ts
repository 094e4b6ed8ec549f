// Whether the first screen has been drawn: what it does not need (status
// entries such as dictation and updates) is fetched after it, so that the
// first screen fetches only what it shows. The first terminal's idle moment
// settles it; a page that opens no terminal settles once idle a moment after
// it loaded, and a terminal that never draws cannot hold it for long.

import { whenIdle } from "./idle";

const WITHOUT_TERMINAL_MS = 3000;
const AT_THE_LATEST_MS = 10_000;

class FirstScreen {
  #settled = $state(false);
  #terminalExpected = false;
  #waiting = false;

  get settled(): boolean {
    return this.#settled;
  }

  /** A terminal is being opened: its idle moment settles the first screen. */
  expectTerminal(): void {
    this.#terminalExpected = true;
  }

  settle(): void {
    this.#settled = true;
  }

  /** Starts the fallbacks for a page that draws no terminal; safe to call again. */
  wait(): void {
    if (this.#waiting || this.#settled) return;
    this.#waiting = true;
    whenIdle(() =>
      setTimeout(() => {
        if (!this.#terminalExpected) this.settle();
      }, WITHOUT_TERMINAL_MS),
    );
    setTimeout(() => this.settle(), AT_THE_LATEST_MS);
  }
}

export const firstScreen = new FirstScreen();
