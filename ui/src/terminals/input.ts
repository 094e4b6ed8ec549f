// Keystrokes to a terminal in the order they were typed: one write in flight
// at a time (separate requests may overtake each other on the way), with
// what is typed meanwhile sent together as the next write.

import { leadingPiece } from "./text";

/** The most one write carries; the back end refuses larger input. */
export const MAX_WRITE_CHARS = 16_384;

export class InputQueue {
  private pending = "";
  private sending = false;

  constructor(
    private readonly send: (data: string) => Promise<unknown>,
    private readonly failed: (error: unknown) => void,
  ) {}

  push(data: string): void {
    if (!data) return;
    this.pending += data;
    if (!this.sending) void this.drain();
  }

  private async drain(): Promise<void> {
    this.sending = true;
    try {
      while (this.pending) {
        const chunk = leadingPiece(this.pending, MAX_WRITE_CHARS);
        this.pending = this.pending.slice(chunk.length);
        try {
          await this.send(chunk);
        } catch (error) {
          // What was typed after a refused write would land out of context.
          this.pending = "";
          this.failed(error);
        }
      }
    } finally {
      this.sending = false;
    }
  }
}
