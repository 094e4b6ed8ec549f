// Updates that come faster than the window draws, gathered by key and
// handed over together once a frame (or after `fallbackMs` when the window
// draws no frames): a stream of hundreds of updates a second redraws its
// view once a frame.

export class FrameBatch<T> {
  private pending = new Map<string, T[]>();
  private scheduled = false;

  constructor(
    private readonly apply: (batch: Map<string, T[]>) => void,
    private readonly fallbackMs = 100,
  ) {}

  add(key: string, item: T): void {
    const queued = this.pending.get(key);
    if (queued) queued.push(item);
    else this.pending.set(key, [item]);
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => this.flush());
    setTimeout(() => this.flush(), this.fallbackMs);
  }

  /** Hands over what is gathered now. */
  flush(): void {
    if (!this.scheduled) return;
    this.scheduled = false;
    const batch = this.pending;
    this.pending = new Map();
    this.apply(batch);
  }
}
