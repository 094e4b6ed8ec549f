// One terminal's output as a stream: reads from the cursor of the last read,
// each waiting on the back end until something new arrives (a long poll).
//
// The back end keeps only a bounded tail of each terminal's output, so under
// a flood the view must read on while it draws: the next read starts as soon
// as the last one is handed to the sink, and waits for the drawing only when
// far more is queued than a view draws in a moment. A read that finds its
// cursor trimmed away (a reset of the same session: the same process) goes on
// after the gap and keeps what is shown; only a new session replaces it.
//
// An ended terminal is not read again until the feed is woken (after a start
// or restart); a terminal the back end does not know yet (a tab whose
// terminal is still starting) is read again when woken, or soon when the
// caller knows it runs (within a short poll's pause, which a wake cuts
// short): a new workspace's first terminal, registered a moment after its
// tab is shown, is read as soon as it is there, not seconds later at the end
// of a growing pause. A failed read is retried after a growing pause.

import type { TerminalOutputRead } from "./api";

export type OutputReader = (terminalId: string, offset: number | null, waitMs: number) => Promise<TerminalOutputRead>;

export interface FeedSink {
  /** New output; `replace` means it replaces everything shown so far (a new session). Resolves once it is shown. */
  output(data: string, replace: boolean): void | Promise<void>;
  /** The terminal's state after each read of a terminal the back end knows (name, size, status, exit code). */
  state(read: TerminalOutputRead): void;
  /** The first failure of a run of failed reads. */
  failed(error: unknown): void;
}

export interface FeedOptions {
  /** How long each read may wait on the back end; 0 turns long polls into short ones. */
  waitMs: () => number;
  /** Whether the terminal is known to run although the back end answered it does not know it (yet). */
  knownToRun?: () => boolean;
  /** Waits `ms` milliseconds, or until woken when `ms` is null. */
  sleep?: (ms: number | null, wake: Promise<void>) => Promise<void>;
}

/** The pause between short polls, when reads may not wait on the back end. */
export const SHORT_POLL_MS = 250;
/**
 * The most output handed to the sink and not shown yet before reading waits
 * for it: a moment of drawing, well within the time the back end holds a
 * flood back for a view that reads along, and far below what xterm.js would
 * throw away. It exceeds the most one read brings (2 MiB), so that under a
 * flood the next read is under way while the last one is drawn.
 */
export const MAX_UNSHOWN_CHARS = 3_000_000;
const MAX_RETRY_MS = 10_000;

function defaultSleep(ms: number | null, wake: Promise<void>): Promise<void> {
  if (ms === null) return wake;
  return Promise.race([wake, new Promise<void>((done) => setTimeout(done, ms))]);
}

/** A read of a terminal id the back end does not hold: no name, nothing known. */
export function isUnknownTerminal(read: TerminalOutputRead): boolean {
  return read.status === "exited" && read.name === null && read.pid === null && !read.reset && !read.data;
}

export class OutputFeed {
  private offset: number | null = null;
  private pid: number | null = null;
  private stopped = false;
  private running = false;
  private parked = false;
  private unshown = 0;
  private shownSome: (() => void) | null = null;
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
    this.shownSome?.();
  }

  /** Reads again at once: the terminal was started or restarted. */
  wake(): void {
    this.wakeUp();
  }

  /** Whether the feed waits for a wake: its terminal ended or was not there (yet). */
  get waitingForWake(): boolean {
    return this.parked;
  }

  private nextWake(): Promise<void> {
    return new Promise<void>((done) => (this.wakeUp = done));
  }

  private async pause(ms: number | null, wakeable = ms === null): Promise<void> {
    this.parked = wakeable;
    await this.sleep(ms, this.woken);
    this.parked = false;
    this.woken = this.nextWake();
  }

  /** Hands output to the sink and counts it as unshown until the sink has shown it. */
  private show(data: string, replace: boolean): void {
    const shown = this.sink.output(data, replace);
    if (!shown) return;
    this.unshown += data.length;
    void shown.then(() => {
      this.unshown -= data.length;
      this.shownSome?.();
    });
  }

  private async drawingCaughtUp(): Promise<void> {
    while (this.unshown > MAX_UNSHOWN_CHARS && !this.stopped) {
      await new Promise<void>((done) => (this.shownSome = done));
      this.shownSome = null;
    }
  }

  private async loop(): Promise<void> {
    let failures = 0;
    let absent = 0;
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
      if (isUnknownTerminal(read)) {
        // Not there yet (its tab was just written) or removed: nothing to show
        // and no state to report. Started meanwhile, it is read again soon.
        if (this.options.knownToRun?.()) await this.pause(Math.min(SHORT_POLL_MS, 100 * 2 ** absent++), true);
        else await this.pause(null);
        continue;
      }
      absent = 0;
      const sameSession = this.pid !== null && read.pid === this.pid;
      this.offset = read.offset;
      this.pid = read.pid;
      if (read.reset || read.data) this.show(read.data, read.reset && !sameSession);
      this.sink.state(read);
      await this.drawingCaughtUp();
      if (this.stopped) return;
      if (read.status === "exited" || read.status === "unavailable") await this.pause(null);
      // Only short polls pause: after the first read, which takes what is
      // there at once, a long poll waits on the back end for the shell's
      // first output and brings it the moment it is printed.
      else if (this.options.waitMs() === 0 && !read.data) await this.pause(SHORT_POLL_MS);
    }
  }
}
