// One terminal's output as a stream: reads from the cursor of the last read,
// each waiting on the back end until something new arrives (a long poll).
// An ended terminal is not read again until the feed is woken (after a start
// or restart); a failed read is retried after a growing pause. The next read
// waits until the sink has shown the last one: a view that falls behind reads
// the back end's retained tail (a reset) instead of queueing what it cannot
// draw yet.

import type { TerminalOutputRead } from "./api";

export type OutputReader = (terminalId: string, offset: number | null, waitMs: number) => Promise<TerminalOutputRead>;

export interface FeedSink {
  /** New output; `reset` means it replaces everything shown so far. Resolves once it is shown. */
  output(data: string, reset: boolean): void | Promise<void>;
  /** The terminal's state after each read (name, size, status, exit code). */
  state(read: TerminalOutputRead): void;
  /** The first failure of a run of failed reads. */
  failed(error: unknown): void;
}

export interface FeedOptions {
  /** How long each read may wait on the back end; 0 turns long polls into short ones. */
  waitMs: () => number;
  /** Waits `ms` milliseconds, or until woken when `ms` is null. */
  sleep?: (ms: number | null, wake: Promise<void>) => Promise<void>;
}

/** The pause between short polls, when reads may not wait on the back end. */
export const SHORT_POLL_MS = 250;
const MAX_RETRY_MS = 10_000;

function defaultSleep(ms: number | null, wake: Promise<void>): Promise<void> {
  if (ms === null) return wake;
  return Promise.race([wake, new Promise<void>((done) => setTimeout(done, ms))]);
}

export class OutputFeed {
  private offset: number | null = null;
  private stopped = false;
  private running = false;
  private wakeUp: () => void = () => {};
  private woken: Promise<void>;
  private readonly sleep: NonNullable<FeedOptions["sleep"]>;

  constructor(
    private readonly read: OutputReader,
    private readonly terminalId: string,
    private readonly sink: FeedSink,
    private readonly options: FeedOptions,
  ) {
    this.sleep = options.sleep ?? defaultSleep;
    this.woken = this.nextWake();
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    void this.loop();
  }

  stop(): void {
    this.stopped = true;
    this.wakeUp();
  }

  /** Reads again at once: the terminal was started or restarted. */
  wake(): void {
    this.wakeUp();
  }

  private nextWake(): Promise<void> {
    return new Promise<void>((done) => (this.wakeUp = done));
  }

  private async pause(ms: number | null): Promise<void> {
    await this.sleep(ms, this.woken);
    this.woken = this.nextWake();
  }

  private async loop(): Promise<void> {
    let failures = 0;
    while (!this.stopped) {
      const waitMs = this.offset === null ? 0 : this.options.waitMs();
      let read: TerminalOutputRead;
      try {
        read = await this.read(this.terminalId, this.offset, waitMs);
      } catch (error) {
        if (this.stopped) return;
        if (failures++ === 0) this.sink.failed(error);
        await this.pause(Math.min(MAX_RETRY_MS, 500 * 2 ** failures));
        continue;
      }
      failures = 0;
      if (this.stopped) return;
      this.offset = read.offset;
      const shown = read.reset || read.data ? this.sink.output(read.data, read.reset) : undefined;
      this.sink.state(read);
      await shown;
      if (this.stopped) return;
      if (read.status === "exited" || read.status === "unavailable") await this.pause(null);
      else if (waitMs === 0 && !read.data) await this.pause(SHORT_POLL_MS);
    }
  }
}
