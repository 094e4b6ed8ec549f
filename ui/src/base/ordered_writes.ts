// Writes that each carry a whole state: they go out one at a time, in the
// order they were made, so the last one made is the one stored; an answer is
// current only when no later write was made meanwhile (an older reply shown
// over a newer state would bring back what the user has just changed).

export type WriteOutcome<T> = { ok: true; value: T; current: boolean } | { ok: false; error: unknown; current: boolean };

export class OrderedWrites {
  private tail: Promise<unknown> = Promise.resolve();
  private made = 0;

  run<T>(write: () => Promise<T>): Promise<WriteOutcome<T>> {
    const mine = ++this.made;
    const done = this.tail.then(write);
    this.tail = done.catch(() => undefined);
    return done.then(
      (value): WriteOutcome<T> => ({ ok: true, value, current: mine === this.made }),
      (error: unknown): WriteOutcome<T> => ({ ok: false, error, current: mine === this.made }),
    );
  }
}
