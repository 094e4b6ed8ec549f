// Reads something again and again while a screen needs it. A read never
// overlaps the one before: the next is planned only when the last has
// answered, so a slow back end is asked less often rather than piled up.

export type PollRead = () => Promise<boolean | void>;

export class Poller {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private reading: Promise<void> | null = null;
  private again = false;
  private active = false;
  private watchers = 0;

  /**
   * `read` handles its own failures; it answers false when there is nothing
   * more to follow. The interval may be asked anew before each wait.
   */
  constructor(
    private readonly read: PollRead,
    private readonly interval: number | (() => number),
  ) {}

  private get intervalMs(): number {
    return typeof this.interval === "number" ? this.interval : this.interval();
  }

  get running(): boolean {
    return this.active;
  }

  /** Starts polling, with a read now or after one interval, unless it polls already. */
  start(immediately = true): void {
    if (this.active) return;
    if (immediately) {
      void this.now();
      return;
    }
    this.active = true;
    this.timer = setTimeout(() => void this.now(), this.intervalMs);
  }

  /** No read is planned after this; one under way finishes and is the last. */
  stop(): void {
    this.active = false;
    this.again = false;
    this.clearTimer();
  }

  /** Polls while at least one caller watches; returns that caller's stop. */
  watch(immediately = true): () => void {
    this.watchers += 1;
    this.start(immediately);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.watchers -= 1;
      if (this.watchers === 0) this.stop();
    };
  }

  /**
   * Reads now and polls on from there. During a read, one more read follows
   * it at once, since what changed may have come after that read began.
   */
  now(): Promise<void> {
    this.active = true;
    this.clearTimer();
    if (this.reading) {
      this.again = true;
      return this.reading;
    }
    this.reading = this.loop();
    return this.reading;
  }

  private async loop(): Promise<void> {
    do {
      this.again = false;
      let more: boolean | void = true;
      try {
        more = await this.read();
      } catch (error) {
        console.warn("A poll failed and is tried again:", error);
      }
      if (more === false) this.stop();
    } while (this.again && this.active);
    this.reading = null;
    if (this.active) this.timer = setTimeout(() => void this.now(), this.intervalMs);
  }

  private clearTimer(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
